#pragma once

#include <string>

#include "common/json.hpp"

// The shape checks of the proxy cores' stand-ins: what a configuration must hold for the client's
// use of the core to make sense. An empty text means acceptable; otherwise it says what is wrong.
namespace tovrin::standins {

// The TUN configuration of the tunnel core: one TUN inbound "TovrinVPN", the outbounds with
// unique tags among them "direct", DNS servers and rules whose references all resolve.
std::string check_tun_config(const json::Value& config);

// The bridge configuration of the XHTTP core: one SOCKS inbound on 127.0.0.1 with one password
// account, and one VLESS outbound with its server, port and user id.
std::string check_bridge_config(const json::Value& config);

}  // namespace tovrin::standins
