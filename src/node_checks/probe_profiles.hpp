#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "common/json.hpp"

namespace tovrin::node_checks {

// The core that runs a probe profile.
enum class ProbeCore { sing_box, xray };

// The complete configuration of a throw-away probe core: a local HTTP proxy on 127.0.0.1 with a
// user name and a per-check password, and the server as its only outbound.
struct ProbeProfile {
    ProbeCore core = ProbeCore::xray;
    json::Value config;
};

// The probe profile of a stored outbound: VLESS servers (type exactly "vless") go to xray,
// Hysteria2 servers (exactly "hysteria2") to sing-box; any other is refused. Pure.
Result<ProbeProfile> probe_profile(const json::Value& outbound, std::uint16_t port,
                                   std::string_view password);

}  // namespace tovrin::node_checks
