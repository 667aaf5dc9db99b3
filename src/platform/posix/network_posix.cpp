#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "platform/posix/proc_net_tcp.hpp"
#include "platform/posix/sock_diag.hpp"

namespace tovrin::platform {

namespace {

// Gives the standard message followed by the number; for example, error 2 gives its message and
// then " (os error 2)".
std::string errno_text(int error) {
    return std::generic_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The family decides both how inet_ntop reads the bytes and the IpFamily tag, so anything that is
// not AF_INET is tagged v6. The result is empty when formatting fails.
std::optional<IpAddress> address_text(int family, const void* address) {
    // INET6_ADDRSTRLEN is long enough for either family, including an IPv4-mapped IPv6 form.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, address, buffer, sizeof buffer) == nullptr) {
        return std::nullopt;
    }
    return IpAddress{family == AF_INET ? IpFamily::v4 : IpFamily::v6, buffer};
}

}  // namespace

// Parsing and then reprinting gives canonical text, so "::0001" comes back as "::1". IPv4 is tried
// first, so a dotted quad never comes back as IPv6.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
    // inet_pton reads a C string: a NUL inside the text would cut it short.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // The copy supplies the terminating NUL that a string_view lacks.
    const std::string terminated(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1) {
        return address_text(AF_INET, &v4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), &v6) == 1) {
        return address_text(AF_INET6, &v6);
    }
    return std::nullopt;
}

// Returns each IPv4 and IPv6 address in getaddrinfo's order. The code removes no duplicates, and
// the vector can be empty.
Result<std::vector<IpAddress>> resolve_host(std::string_view host) {
    if (host.find('\0') != std::string_view::npos) {
        return fail("the host name holds a NUL byte");
    }
    const std::string terminated(host);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking only for stream sockets keeps getaddrinfo from listing each address once per socket
    // type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // No service is asked for, so only the addresses are filled in.
    const int status = ::getaddrinfo(terminated.c_str(), nullptr, &hints, &results);
    if (status != 0) {
        // EAI_SYSTEM means the cause is in errno; every other code has its own text from
        // gai_strerror.
        return fail(status == EAI_SYSTEM ? errno_text(errno) : std::string(::gai_strerror(status)));
    }
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
        std::optional<IpAddress> address;
        if (entry->ai_family == AF_INET) {
            address = address_text(AF_INET,
                                   &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr);
        } else if (entry->ai_family == AF_INET6) {
            address = address_text(
                AF_INET6, &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr);
        }
        // Entries of any other family are skipped without an error.
        if (address) {
            addresses.push_back(std::move(*address));
        }
    }
    ::freeaddrinfo(results);
    return addresses;
}

Result<bool> try_loopback_connect(std::uint16_t port, std::chrono::milliseconds limit) {
    // Non-blocking, so connect returns at once and poll bounds the wait.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return fail(errno_text(errno));
    }
    // Closes the socket on every return path, including the early ones.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // After EINTR a non-blocking connect goes on in the background, so it is waited on like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
        return false;  // refused, or no route: nobody accepts there now
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The time left is recomputed on each pass, so a poll interrupted by EINTR does not start
        // the whole limit again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd watched{fd, POLLOUT, 0};
        // The socket turns writable once the connect has finished, whether it succeeded or failed.
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_text(errno));
        }
        if (ready == 0) {
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the outcome of the connect; 0 means it connected.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            return fail(errno_text(errno));
        }
        return error == 0;
    }
}

Result<LoopbackListener> LoopbackListener::open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(errno_text(errno));
    }
    // The descriptor is wrapped before bind, so it is closed if bind or listen fails.
    LoopbackListener listener(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        return fail(errno_text(errno));
    }
    return listener;
}

// A move leaves the source at -1, so only one object ever closes the descriptor.
LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

LoopbackListener::~LoopbackListener() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

// Reads the bound port back from the kernel, which is how a port chosen through open(0) is
// learned.
Result<std::uint16_t> LoopbackListener::port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(errno_text(errno));
    }
    if (address.sin_family != AF_INET) {
        return fail("the socket is not an IPv4 socket");
    }
    // sin_port is kept in network byte order.
    return ntohs(address.sin_port);
}

namespace {

// The listening sockets that take connections to 127.0.0.1 at the port: from the kernel's socket
// diagnostics, or, where they do not answer, from its socket tables.
Result<std::vector<std::uint64_t>> loopback_listener_inodes(std::uint16_t port) {
    // When the diagnostics give a value, even an empty list, that value is used; the text tables
    // are read only when they fail.
    if (auto asked = posix::diag_loopback_listener_inodes(port)) {
        return std::move(*asked);
    }
    std::vector<std::uint64_t> listeners;
    // Both tables are read and their inodes joined, since an IPv6 socket can also take IPv4
    // connections.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (!text) {
            // A system without IPv6 has no second table.
            if (text.error().kind == ErrorKind::not_found) {
                continue;
            }
            // Any read error other than a missing table ends the search with that error.
            return std::unexpected(text.error());
        }
        const auto found = posix::loopback_listener_inodes(*text, port);
        listeners.insert(listeners.end(), found.begin(), found.end());
    }
    return listeners;
}

}  // namespace

// Returns none when nothing listens there, only_owner when every listener's inode is among the
// owner's sockets, and others otherwise.
Result<LoopbackListeners> loopback_listeners(std::uint16_t port, std::uint32_t owner) {
    auto found = loopback_listener_inodes(port);
    if (!found) {
        return std::unexpected(found.error());
    }
    const std::vector<std::uint64_t>& listeners = *found;
    // With no listeners, the owner's descriptors need not be read at all.
    if (listeners.empty()) {
        return LoopbackListeners::none;
    }

    // The sockets among the owner's descriptors ("socket:[<inode>]").
    std::vector<std::uint64_t> owned;
    std::error_code error;
    // If this directory cannot be read, for example one belonging to another user, owned stays
    // empty and any listener makes the result others.
    const std::filesystem::path descriptors = "/proc/" + std::to_string(owner) + "/fd";
    for (std::filesystem::directory_iterator entry(descriptors, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(entry->path(), link_error);
        constexpr std::string_view prefix = "socket:[";
        // Descriptors that are not sockets, and links that cannot be read, are skipped.
        if (link_error || !target.starts_with(prefix) || !target.ends_with(']')) {
            continue;
        }
        std::uint64_t inode = 0;
        // For "socket:[12345]" this takes "12345".
        const std::string digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
        try {
            // stoull throws when no digits lead the text or when the value overflows; such a link
            // is skipped.
            inode = std::stoull(digits);
        } catch (...) {
            continue;
        }
        owned.push_back(inode);
    }
    // A listener that is not among the owner's sockets, such as one held by another process, makes
    // the answer others.
    const bool all_owned = std::ranges::all_of(listeners, [&](std::uint64_t inode) {
        return std::ranges::find(owned, inode) != owned.end();
    });
    return all_owned ? LoopbackListeners::only_owner : LoopbackListeners::others;
}

}  // namespace tovrin::platform
