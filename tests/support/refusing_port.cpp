#include "support/refusing_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace tovrin::test_support {

Result<RefusingPort> RefusingPort::open() {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return fail(std::string("socket: ") + std::strerror(errno));
    }
    RefusingPort held(descriptor);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(std::string("bind: ") + std::strerror(errno));
    }
    held.port_ = ntohs(address.sin_port);
    return held;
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
