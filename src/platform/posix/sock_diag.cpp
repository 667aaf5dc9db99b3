#include "platform/posix/sock_diag.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tovrin::platform::posix {

namespace {

// The kernel's number for a listening TCP socket.
constexpr unsigned TCP_LISTEN_STATE = 10;

// Local addresses, in network byte order, whose listeners take connections to 127.0.0.1.
bool reaches_loopback_v4(const std::uint32_t address) {
    return address == htonl(INADDR_LOOPBACK) || address == htonl(INADDR_ANY);
}

// ::, ::ffff:0.0.0.0 and ::ffff:127.0.0.1 (:: takes IPv4 connections too unless it is IPv6 only,
// which the /proc tables cannot tell either; both readers count it).
bool reaches_loopback_v6(const std::uint32_t (&address)[4]) {
    if (address[0] != 0 || address[1] != 0) {
        return false;
    }
    // Words 2 and 3 both zero is ::; a zero word 2 with anything else in word 3, such as ::1, is
    // not counted.
    if (address[2] == 0) {
        return address[3] == 0;
    }
    return address[2] == htonl(0xFFFF) && reaches_loopback_v4(address[3]);
}

// Owns a file descriptor and closes it on destruction, so every early return in
// diag_loopback_listener_inodes releases the netlink socket; a negative value has nothing to
// close, and copying is deleted so the descriptor is closed once.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// One dump of the listeners of a family at the port; false when the kernel did not answer it.
bool dump_family(int socket, std::uint8_t family, std::uint16_t port,
                 std::vector<std::uint64_t>& inodes) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = IPPROTO_TCP;
    // idiag_states is a bitmask indexed by TCP state, so setting only bit 10 asks for listeners
    // alone.
    request.body.idiag_states = 1u << TCP_LISTEN_STATE;
    // For listeners the kernel compares the local port itself.
    request.body.id.idiag_sport = htons(port);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = 0;
    do {
        sent = ::sendto(socket, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    // Anything but the full request size, including an error, counts as the kernel not having the
    // request.
    if (sent != static_cast<ssize_t>(sizeof request)) {
        return false;
    }

    // A dump answer may span several reads; each read is walked with NLMSG_OK and NLMSG_NEXT,
    // which need the buffer aligned like nlmsghdr.
    alignas(nlmsghdr) std::array<char, 32768> buffer{};
    for (;;) {
        ssize_t received = 0;
        do {
            received = ::recv(socket, buffer.data(), buffer.size(), 0);
        } while (received < 0 && errno == EINTR);
        // An error or end of stream before NLMSG_DONE leaves the dump incomplete, so it is
        // failure.
        if (received <= 0) {
            return false;
        }
        auto length = static_cast<unsigned>(received);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            // NLMSG_DONE ends the multipart dump; any messages after it in the same read are not
            // looked at.
            if (message->nlmsg_type == NLMSG_DONE) {
                return true;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                return false;
            }
            // Other message types, or messages too short to hold an inet_diag_msg, are skipped
            // rather than read past their length.
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // State and port are checked again here rather than relying on the kernel filter
            // alone, and a socket reporting inode 0 is skipped.
            if (socket_info->idiag_state != TCP_LISTEN_STATE ||
                socket_info->id.idiag_sport != htons(port) || socket_info->idiag_inode == 0) {
                continue;
            }
            // Any family other than AF_INET is read as the four-word IPv6 address.
            const bool reaches = socket_info->idiag_family == AF_INET
                                     ? reaches_loopback_v4(socket_info->id.idiag_src[0])
                                     : reaches_loopback_v6(socket_info->id.idiag_src);
            if (reaches) {
                inodes.push_back(socket_info->idiag_inode);
            }
        }
    }
}

}  // namespace

std::optional<std::vector<std::uint64_t>> diag_loopback_listener_inodes(std::uint16_t port) {
    const Descriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket.get() < 0) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> inodes;
    // Each dump is read to its end before the next request goes out on the same socket, so their
    // replies never mix; a failure in either family discards what the other found.
    for (const std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        if (!dump_family(socket.get(), family, port, inodes)) {
            return std::nullopt;
        }
    }
    return inodes;
}

}  // namespace tovrin::platform::posix
