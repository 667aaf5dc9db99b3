#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "common/json.hpp"
#include "outbound.hpp"
#include "proxies.hpp"

// The configuration checks of the proxy cores' stand-ins. Each accepts exactly the documents the
// client writes for that use of the core, member for member (no member missing, none added, each
// of its JSON type and in its range), so that a configuration the client should not have written
// fails as it would fail a real core, or worse. The error text says where the document is wrong.
namespace tovrin::standins {

// What a core does with a configuration it accepted: the inbound it serves and where that
// inbound's traffic goes.
struct CorePlan {
    enum class Inbound {
        http,    // an HTTP proxy on 127.0.0.1:port with Basic authorization by `account`
        socks,   // a SOCKS5 proxy on 127.0.0.1:port with `account`
        tunnel,  // the TUN inbound, served as an HTTP proxy without authorization on a port of
                 // the system's choice
    };
    Inbound inbound = Inbound::http;
    std::uint16_t port = 0;
    std::optional<Account> account;
    Outbound outbound;
};

// The tunnel's sing-box configuration `windows-vpn.json`, in any of the three routing modes,
// with a VLESS Reality or Hysteria2 server as its proxy outbound, or the XHTTP bridge's SOCKS
// outbound together with the two direct rules of the bridge.
Result<CorePlan> check_tun_config(const json::Value& config);

// The XHTTP bridge's xray configuration `windows-xray-bridge.json`.
Result<CorePlan> check_bridge_config(const json::Value& config);

// The probe profiles of the node checks: sing-box with a Hysteria2 server, xray with a VLESS one.
Result<CorePlan> check_sing_box_probe(const json::Value& config);
Result<CorePlan> check_xray_probe(const json::Value& config);

}  // namespace tovrin::standins
