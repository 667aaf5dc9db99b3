#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/json.hpp"
#include "platform/network.hpp"

namespace tovrin::transport {

// The tag of the proxy outbound in every core configuration.
inline constexpr std::string_view PROXY_OUTBOUND_TAG = "selected-app-vpn";

// The user name of the local proxies that the client starts (the bridge, the probe cores).
inline constexpr std::string_view LOCAL_PROXY_USER = "tovrin";

// True exactly when `/transport/type` of the stored outbound is the string "xhttp".
bool is_xhttp(const json::Value& outbound);

// The non-empty string at a JSON Pointer of the outbound, borrowed from it; anything else fails
// with the incomplete-profile message.
Result<std::string_view> required_string(const json::Value& outbound, std::string_view pointer);

// The stored VLESS outbound (sing-box form) as an xray outbound: Reality over raw TCP or XHTTP,
// or TLS over XHTTP. Only the members the xray form needs are read; the outbound is unchanged.
Result<json::Value> to_xray_outbound(const json::Value& outbound);

// The tunnel's way to an XHTTP server: a local SOCKS5 proxy run by xray whose only outbound is the
// server, and the sing-box outbound that reaches that proxy.
// clang-tidy 16 takes the implicit default constructor for noexcept; json::Value's constructor
// may throw, and so may this one.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct XrayBridge {
    json::Value outbound;  // sing-box SOCKS outbound to 127.0.0.1 at the bridge port
    json::Value config;    // the xray configuration of the bridge
};

// What building a bridge needs of the system. Each does what the platform does; tests override
// one to make it fail or to answer for the name resolver.
class BridgeNetwork {
  public:
    virtual ~BridgeNetwork() = default;

    virtual Result<platform::LoopbackListener> listen();
    virtual Result<std::uint16_t> local_port(const platform::LoopbackListener& listener);
    // The addresses of a host name in the resolver's order. The server's port does not change
    // which addresses come back, so it is not asked for.
    virtual Result<std::vector<platform::IpAddress>> resolve(std::string_view host);

    static BridgeNetwork& system();
};

// Builds the bridge for a stored XHTTP outbound: a free port on 127.0.0.1 (held only while this
// runs, so that xray can bind it afterwards), the server's host name resolved to its first IPv4
// address, a fresh random password shared by both sides. Blocks for the name resolution.
Result<XrayBridge> build_xray_bridge(const json::Value& outbound,
                                     BridgeNetwork& network = BridgeNetwork::system());

}  // namespace tovrin::transport
