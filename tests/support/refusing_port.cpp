#include "support/refusing_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>

namespace tovrin::test_support {

namespace {

// The lowest port the system hands out when asked for any (Linux's default when its setting
// cannot be read).
unsigned lowest_system_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    if (!(range >> low) || low <= 2048 || low > 65535) {
        low = 32768;
    }
    return low;
}

}  // namespace

Result<RefusingPort> RefusingPort::open() {
    // From below the ports the system hands out when asked for any: a program that takes a port
    // from the system, lets it go and has a child bind it (as the program does for its cores)
    // must not find it held here in between. A port the system chooses when none there is free.
    const unsigned end = lowest_system_port();
    const unsigned begin = end / 2;
    const unsigned start = std::random_device{}() % (end - begin);
    for (unsigned tried = 0; tried <= 64; ++tried) {
        const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) {
            return fail(std::string("socket: ") + std::strerror(errno));
        }
        RefusingPort held(descriptor);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port =
            tried < 64 ? htons(static_cast<std::uint16_t>(begin + (start + tried) % (end - begin)))
                       : 0;
        socklen_t length = sizeof address;
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            if (tried < 64) {
                continue;
            }
            return fail(std::string("bind: ") + std::strerror(errno));
        }
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return fail(std::string("getsockname: ") + std::strerror(errno));
        }
        held.port_ = ntohs(address.sin_port);
        return held;
    }
    return fail("no port");
}

RefusingPort::RefusingPort(RefusingPort&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), port_(other.port_) {}

RefusingPort& RefusingPort::operator=(RefusingPort&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
        port_ = other.port_;
    }
    return *this;
}

RefusingPort::~RefusingPort() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

}  // namespace tovrin::test_support
