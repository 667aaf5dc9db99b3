#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "net.hpp"
#include "test_vpn_server.hpp"

// Where a stand-in core sends the traffic of its inbound: to the test VPN server named by a
// VLESS or Hysteria2 outbound, or to a local SOCKS5 proxy (the tunnel core's way to the XHTTP
// bridge). Targets and servers outside 127.0.0.0/8 and ::1 are refused before anything is sent.
namespace tovrin::standins {

// A destination as a client named it.
struct Target {
    std::string host;
    std::uint16_t port = 0;
};

// A VLESS or Hysteria2 server: `credential` is the 16 bytes of the user id or the password.
struct VpnOutbound {
    std::string server;
    std::uint16_t port = 0;
    VpnProtocol protocol = VpnProtocol::vless;
    std::string credential;
};

// A SOCKS5 proxy on 127.0.0.1 with a user name and password (RFC 1928, RFC 1929).
struct SocksOutbound {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
};

using Outbound = std::variant<VpnOutbound, SocksOutbound>;

// A connection to the target through the outbound, and the target's bytes that arrived with the
// outbound's answer.
struct Upstream {
    net::Socket socket;
    std::string early;
};

// Why a target was not reached.
enum class DialFailure {
    not_loopback,  // the target is outside loopback: nothing was sent
    unreachable,   // the outbound's server failed or refused
};

struct DialError {
    DialFailure failure;
    std::string detail;
};

std::expected<Upstream, DialError> dial(const Outbound& outbound, const Target& target);

}  // namespace tovrin::standins
