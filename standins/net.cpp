#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"

namespace tovrin::standins::net {

namespace {

// Gives the system's message for an errno value; every failure that comes from a system call is
// reported with this text.
std::string system_error_text(int code) {
    return std::system_category().message(code);
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Caps the timeout at 2^30 ms so the conversion to poll's int argument cannot overflow; callers
// pass values already clamped at zero.
int milliseconds(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 1 << 30));
}

// Waits until the descriptor is ready for `events`; false when the time ran out.
Result<bool> wait_for(int descriptor, short events, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a poll interrupted by EINTR retries with only the time that
    // is left instead of the full timeout again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd entry{descriptor, events, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed, the clamped zero makes poll check readiness once without
        // blocking, so a late retry still ends as ready or as a timeout.
        const int ready = ::poll(&entry, 1, milliseconds(std::max(left, 0ms)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return fail(system_error_text(errno));
        }
    }
}

}  // namespace

// Anything not AF_INET is read as IPv6; the port comes back in host byte order.
std::uint16_t Address::port() const {
    if (storage.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

std::string Address::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buffer,
                    sizeof buffer);
        return std::string(buffer) + ":" + std::to_string(port());
    }
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buffer,
                sizeof buffer);
    return "[" + std::string(buffer) + "]:" + std::to_string(port());
}

std::optional<Address> loopback_address(std::string_view host, std::uint16_t port) {
    std::string literal(host);
    if (equals_ignoring_ascii_case(literal, "localhost")) {
        literal = "127.0.0.1";
    }
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
        if (literal.find(':') == std::string::npos) {
            return std::nullopt;  // brackets hold IPv6 literals only
        }
    }
    if (literal.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    Address address;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
        // s_addr is in network order; after ntohl, shifting by 24 leaves the first octet, which
        // must be 127.
        if ((ntohl(v4.s_addr) >> 24) != 127) {
            return std::nullopt;
        }
        auto* out = reinterpret_cast<sockaddr_in*>(&address.storage);
        out->sin_family = AF_INET;
        out->sin_port = htons(port);
        out->sin_addr = v4;
        address.length = sizeof(sockaddr_in);
        return address;
    }
    if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
            return std::nullopt;
        }
        auto* out = reinterpret_cast<sockaddr_in6*>(&address.storage);
        out->sin6_family = AF_INET6;
        out->sin6_port = htons(port);
        out->sin6_addr = v6;
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// ---- Socket ----------------------------------------------------------------------------------

Socket::Socket(Socket&& other) noexcept : descriptor_(other.descriptor_) {
    // The source is left at -1 so its destructor does not close the descriptor now owned here.
    other.descriptor_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first; overwriting it would leak it.
        close();
        descriptor_ = other.descriptor_;
        other.descriptor_ = -1;
    }
    return *this;
}

Socket::~Socket() {
    close();
}

// Safe to call twice: -1 marks a Socket that owns nothing.
void Socket::close() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
}

Result<> Socket::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE;
        // the loop resends whatever a partial send left. There is no timeout, so this blocks while
        // the peer does not read.
        const ssize_t sent = ::send(descriptor_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

// Waits once for data, then returns what a single recv gives, up to 16384 bytes; an empty string
// means the peer closed its side, which receive_until relies on.
Result<std::string> Socket::receive(std::chrono::milliseconds timeout) {
    auto ready = wait_for(descriptor_, POLLIN, timeout);
    if (!ready) {
        return std::unexpected(ready.error());
    }
    if (!*ready) {
        return fail("timed out");
    }
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::recv(descriptor_, buffer, sizeof buffer, 0);
        if (got >= 0) {
            return std::string(buffer, static_cast<std::size_t>(got));
        }
        if (errno != EINTR) {
            return fail(system_error_text(errno));
        }
    }
}

// Appends exactly `count` bytes to `out`, reading no further than that, so later bytes stay in the
// socket for the next read; on failure `out` may already hold part of them. A count of 0 returns
// at once.
Result<> Socket::receive_exactly(std::size_t count, std::string& out,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto ready = wait_for(descriptor_, POLLIN, std::max(left, 0ms));
        if (!ready) {
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            return fail("timed out");
        }
        char buffer[512];
        const ssize_t got = ::recv(descriptor_, buffer, std::min(count, sizeof buffer), 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_error_text(errno));
        }
        if (got == 0) {
            return fail("the peer closed the connection");
        }
        out.append(buffer, static_cast<std::size_t>(got));
        count -= static_cast<std::size_t>(got);
    }
    return {};
}

// Returns the length of the prefix up to and including the first delimiter, leaving any later
// bytes in `buffer`. For example "GET / HTTP/1.1\r\n\r\nxy" with "\r\n\r\n" returns 18 and "xy"
// stays. The limit is checked only when no delimiter was found, so the buffer may exceed it by up
// to one chunk.
Result<std::size_t> Socket::receive_until(std::string& buffer, std::string_view delimiter,
                                          std::size_t limit, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto at = buffer.find(delimiter); at != std::string::npos) {
            return at + delimiter.size();
        }
        if (buffer.size() > limit) {
            return fail("too long");
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto chunk = receive(std::max(left, 0ms));
        if (!chunk) {
            return std::unexpected(chunk.error());
        }
        if (chunk->empty()) {
            return fail("the peer closed the connection");
        }
        buffer += *chunk;
    }
}

// SHUT_WR sends the end of stream while reads still work, which lets copy pass a half-close along.
void Socket::shutdown_sending() {
    if (descriptor_ >= 0) {
        ::shutdown(descriptor_, SHUT_WR);
    }
}

void Socket::shutdown_both() {
    if (descriptor_ >= 0) {
        ::shutdown(descriptor_, SHUT_RDWR);
    }
}

// The socket is created non-blocking so that poll on POLLOUT can bound the connect by `timeout`;
// SO_ERROR then gives the connect's outcome.
Result<Socket> connect_to(const Address& address, std::chrono::milliseconds timeout) {
    Socket socket(
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return fail(system_error_text(errno));
    }
    const auto* target = reinterpret_cast<const sockaddr*>(&address.storage);
    if (::connect(socket.descriptor(), target, address.length) != 0) {
        // EINTR is treated like EINPROGRESS, because an interrupted connect goes on in the
        // background.
        if (errno != EINPROGRESS && errno != EINTR) {
            return fail(address.text() + ": " + system_error_text(errno));
        }
        auto ready = wait_for(socket.descriptor(), POLLOUT, timeout);
        if (!ready) {
            return std::unexpected(ready.error());
        }
        if (!*ready) {
            return fail(address.text() + ": timed out");
        }
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(socket.descriptor(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            return fail(address.text() + ": " + system_error_text(error));
        }
    }
    // Blocking from here on; every wait for the peer is bounded by poll.
    const int flags = ::fcntl(socket.descriptor(), F_GETFL);
    // Clearing O_NONBLOCK makes send_all and the relay's recv block; receive waits still go
    // through poll.
    if (flags < 0 || ::fcntl(socket.descriptor(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(system_error_text(errno));
    }
    return socket;
}

namespace {

// Copies from `from` to `to` until `from` ends; then ends sending on `to`. A failure shuts both
// down, which ends the copy running the other way too.
void copy(Socket& from, Socket& to) {
    // An orderly end (recv gives 0) only ends sending on `to`, so the reverse direction keeps
    // flowing; an error shuts both sockets fully, which makes the reverse copy's recv return as
    // well.
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(from.descriptor(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got < 0) {
                from.shutdown_both();
                to.shutdown_both();
            } else {
                to.shutdown_sending();
            }
            return;
        }
        if (!to.send_all(std::string_view(buffer, static_cast<std::size_t>(got)))) {
            from.shutdown_both();
            to.shutdown_both();
            return;
        }
    }
}

}  // namespace

// Copies second to first on a detached thread and first to second on the caller's thread,
// returning when both have ended. If the thread cannot start, nothing is copied.
void relay(Socket& first, Socket& second) {
    // The way back runs on a thread nobody joins, and is waited for below: the program may end
    // while a relay runs, and a finished thread still waiting to be joined then would count as a
    // leak of the program's.
    std::promise<void> back_done;
    auto back_ended = back_done.get_future();
    if (!platform::start_detached_thread([&first, &second, done = std::move(back_done)]() mutable {
            copy(second, first);
            done.set_value();
        })) {
        return;
    }
    copy(first, second);
    // This wait keeps `first` and `second` alive for the detached thread, which holds them by
    // reference.
    back_ended.wait();
}

// Reads and discards until the peer closes or an error occurs, with no timeout.
void drain(Socket& socket) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(socket.descriptor(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
    }
}

// ---- Server ----------------------------------------------------------------------------------

struct Server::State {
    // Shut down by stop() so that the acceptor's blocking accept4 returns.
    Socket listener;
    Handler handler;
    std::mutex mutex;
    std::condition_variable idle;
    std::set<int> open;  // descriptors of the connections being handled
    // Counts registered handlers, including those whose thread has not started yet; stop() waits
    // for it to reach zero.
    std::size_t handlers = 0;
    // Set once by stop(); afterwards handle() refuses new connections and the acceptor's retries
    // return.
    bool stopping = false;
    std::thread acceptor;
};

namespace {

void handle(const std::shared_ptr<Server::State>& state, Socket connection);

}  // namespace

// Binds and listens, then reads the bound address back so that port 0 reports the port the system
// chose, and only then starts the acceptor thread.
Result<std::unique_ptr<Server>> Server::start(const Address& address, Handler handler) {
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    state->listener = Socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->listener) {
        return fail(system_error_text(errno));
    }
    const int on = 1;
    ::setsockopt(state->listener.descriptor(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(state->listener.descriptor(), reinterpret_cast<const sockaddr*>(&address.storage),
               address.length) != 0 ||
        ::listen(state->listener.descriptor(), 128) != 0) {
        return fail("listen " + address.text() + ": " + system_error_text(errno));
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(state->listener.descriptor(), reinterpret_cast<sockaddr*>(&bound), &size) !=
        0) {
        return fail(system_error_text(errno));
    }
    Address local;
    local.storage = bound;
    local.length = size;
    try {
        state->acceptor = std::thread([state] {
            for (;;) {
                const int accepted =
                    ::accept4(state->listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) {
                    // Errors that can pass are retried: EINTR and ECONNABORTED at once, descriptor
                    // or memory exhaustion after 10 ms so the loop does not spin. Each retry
                    // checks stopping first, so stop() is not kept waiting.
                    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE ||
                        errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        std::unique_lock lock(state->mutex);
                        if (state->stopping) {
                            return;
                        }
                        if (errno != EINTR && errno != ECONNABORTED) {
                            lock.unlock();
                            std::this_thread::sleep_for(10ms);
                        }
                        continue;
                    }
                    return;  // the listener was shut down
                }
                // Runs on the acceptor thread, but handle() only registers the connection and
                // starts its thread.
                handle(state, Socket(accepted));
            }
        });
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
    return std::unique_ptr<Server>(new Server(std::move(state), local.port()));
}

namespace {

// Registration happens under the mutex before the thread starts, so stop() either finds the
// descriptor in `open` or this call sees stopping and returns, closing the connection through the
// Socket's destructor.
void handle(const std::shared_ptr<Server::State>& state, Socket connection) {
    std::unique_lock lock(state->mutex);
    if (state->stopping) {
        return;
    }
    const int descriptor = connection.descriptor();
    state->open.insert(descriptor);
    ++state->handlers;
    lock.unlock();
    // The captured shared_ptr keeps State alive for a detached handler that outlasts the Server.
    auto body = [state](Socket socket) {
        try {
            state->handler(socket);
        } catch (...) {
            // A handler that fails only loses its own connection.
        }
        std::lock_guard guard(state->mutex);
        state->open.erase(socket.descriptor());
        socket.close();  // closed under the lock, so stop() never shuts a reused descriptor down
        --state->handlers;
        state->idle.notify_all();
    };
    // If the thread cannot start, the registration is undone with the descriptor saved earlier,
    // since `connection` has been moved into the lambda.
    if (!platform::start_detached_thread([body, connection = std::move(connection)]() mutable {
            body(std::move(connection));
        })) {
        std::lock_guard guard(state->mutex);
        state->open.erase(descriptor);
        --state->handlers;
        state->idle.notify_all();
    }
}

}  // namespace

// Repeat calls return early once stopping is set. The flag and the shutdowns happen under the
// mutex so no connection registers afterwards; the acceptor is joined outside the lock because its
// retry path takes that mutex.
void Server::stop() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard guard(state_->mutex);
        if (state_->stopping) {
            return;
        }
        state_->stopping = true;
        // Shutting the listener down makes the blocked accept4 fail with an error outside the
        // retried set, so the acceptor thread returns.
        state_->listener.shutdown_both();
        for (const int descriptor : state_->open) {
            ::shutdown(descriptor, SHUT_RDWR);
        }
    }
    if (state_->acceptor.joinable()) {
        state_->acceptor.join();
    }
    // A handler whose other side never ends is not waited for long; it owns what it uses.
    std::unique_lock lock(state_->mutex);
    // Waits at most five seconds; handlers still running afterwards keep State alive through their
    // shared_ptr.
    state_->idle.wait_for(lock, 5s, [this] { return state_->handlers == 0; });
}

Server::~Server() {
    stop();
}

namespace {

// The lowest port the system hands out for outgoing connections (Linux's default, 32768, when
// its setting cannot be read).
std::uint16_t lowest_local_port() {
    // The file holds the low and high bounds, for example "32768 60999"; stoul parses the leading
    // number. Unreadable text or values of 2048 or less fall back to 32768.
    const auto range = platform::read_file("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned long low = 0;
    if (range) {
        try {
            low = std::stoul(*range);
        } catch (const std::exception&) {
            low = 0;
        }
    }
    return low > 2048 && low <= 65535 ? static_cast<std::uint16_t>(low) : 32768;
}

// Binds 127.0.0.1:`port` (0: a port the system chooses) and gives the port bound.
Result<std::uint16_t> bind_loopback(std::uint16_t port) {
    auto address = loopback_address("127.0.0.1", port);
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || ::bind(socket.descriptor(), reinterpret_cast<const sockaddr*>(&address->storage),
                          address->length) != 0) {
        return fail(system_error_text(errno));
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        return fail(system_error_text(errno));
    }
    return ntohs(bound.sin_port);
}

}  // namespace

// For example an end of 32768 gives begin 16384 and span 16384; up to 64 consecutive ports from a
// random start are tried, wrapping within the span, and then the system picks one. Because end
// exceeds 2048, begin is above 1024 and span is never zero.
Result<std::uint16_t> free_loopback_port() {
    // From the half of the ports below the system's range, starting at a random one, so that two
    // callers at once rarely try the same.
    const std::uint16_t end = lowest_local_port();
    const std::uint16_t begin = end / 2;
    const auto span = static_cast<unsigned>(end - begin);
    const unsigned start = std::random_device{}() % span;
    for (unsigned tried = 0; tried < 64; ++tried) {
        const auto port = static_cast<std::uint16_t>(begin + (start + tried) % span);
        if (auto bound = bind_loopback(port)) {
            return bound;
        }
    }
    return bind_loopback(0);
}

}  // namespace tovrin::standins::net
