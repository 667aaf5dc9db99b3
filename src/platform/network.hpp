#pragma once

// Loopback sockets, IP address texts and the system's name resolver. Every failure carries the
// system's own error text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tovrin::platform {

enum class IpFamily { v4, v6 };

struct IpAddress {
    IpFamily family = IpFamily::v4;
    std::string text;  // the normal text form: dotted decimal, or compressed lower-case IPv6

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An IP address written in its strict text form: IPv4 as four decimal parts without leading
// zeros, or IPv6 text (an embedded IPv4 tail allowed) without brackets or zone. Host names,
// the short numeric forms ("127.1", "0x7f.0.0.1") and bracketed literals are not addresses.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// The addresses the system's resolver gives for a host name, in the order it gives them, one per
// address. Blocks the calling thread. A name holding a NUL byte is refused without a lookup.
Result<std::vector<IpAddress>> resolve_host(std::string_view host);

// Tries one TCP connection to 127.0.0.1 at `port`, waiting at most `limit` for it, and closes it
// at once. True when it was accepted; false when it was refused or the limit passed.
Result<bool> try_loopback_connect(std::uint16_t port, std::chrono::milliseconds limit);

// Who listens for TCP connections to 127.0.0.1 at a port: a socket bound to that address or to
// a wildcard address (0.0.0.0, ::). A listener whose process cannot be looked into counts as
// another's.
enum class LoopbackListeners {
    none,        // nobody
    only_owner,  // the process `owner` alone
    others,      // some other process, alone or beside `owner`
};
// Windows would read the owning process of each row of GetExtendedTcpTable; Linux reads the
// kernel's socket tables and the descriptors of `owner`.
Result<LoopbackListeners> loopback_listeners(std::uint16_t port, std::uint32_t owner);

// A TCP socket listening on 127.0.0.1 at a port the system picks (or at the given one). It holds
// the port until it is destroyed; its descriptor is close-on-exec, so no child process keeps the
// port.
class LoopbackListener {
  public:
    static Result<LoopbackListener> open(std::uint16_t port = 0);

    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    // The port the socket is bound to, as the system reports it.
    Result<std::uint16_t> port() const;

  private:
    explicit LoopbackListener(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

}  // namespace tovrin::platform
