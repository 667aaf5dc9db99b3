#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// Asking the kernel's socket diagnostics (netlink) for listening TCP sockets.
namespace tovrin::platform::posix {

// The inodes of the listening TCP sockets, IPv4 and IPv6, that receive connections to 127.0.0.1
// at `port`: the same sockets as loopback_listener_inodes finds in /proc/net/tcp and tcp6, but the
// kernel picks them out itself, so the cost does not grow with the number of connections on the
// machine. Nothing when the system does not answer (no netlink, a kernel without the
// diagnostics).
std::optional<std::vector<std::uint64_t>> diag_loopback_listener_inodes(std::uint16_t port);

}  // namespace tovrin::platform::posix
