#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Reading the kernel's socket tables /proc/net/tcp and /proc/net/tcp6.
namespace tovrin::platform::posix {

// The inodes of the listening sockets of a table (either form) that receive TCP connections to
// 127.0.0.1 at `port`: those bound to 127.0.0.1, to 0.0.0.0, to ::ffff:127.0.0.1, to ::ffff:0.0.0.0
// or to :: (which, unless it is IPv6 only, takes IPv4 connections too; the table cannot tell).
// Lines that do not fit the table's format are skipped.
std::vector<std::uint64_t> loopback_listener_inodes(std::string_view table, std::uint16_t port);

}  // namespace tovrin::platform::posix
