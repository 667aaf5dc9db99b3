// Any bytes as a stored outbound (a hand-edited subscription file is outside input): the xray
// conversion and bridge, the tunnel configuration in every mode and the probe profiles. None may
// throw or crash, and what they build must be what the cores are promised.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "controller/windows/tun_config.hpp"
#include "fuzz_check.hpp"
#include "node_checks/probe_profiles.hpp"
#include "platform/network.hpp"
#include "transport/xray_outbound.hpp"

namespace {

using namespace tovrin;

// The loopback port as the system gives it; every host name resolves to the same two addresses,
// so no lookup leaves the process.
class FixedNetwork : public transport::BridgeNetwork {
  public:
    // Gives the same IPv6 then IPv4 address for any name, including an empty one, and never fails,
    // so the bridge is built the same way on every run.
    Result<std::vector<platform::IpAddress>> resolve(std::string_view) override {
        return std::vector<platform::IpAddress>{{platform::IpFamily::v6, "2001:db8::1"},
                                                {platform::IpFamily::v4, "192.0.2.1"}};
    }
};

// Exactly two outbounds: the proxy first, then a fixed direct outbound. An object proxy may differ
// from the given outbound only by a domain_resolver that names the bootstrap server.
void check_tun_config(const json::Value& config, const json::Value& outbound) {
    TOVRIN_FUZZ_CHECK(config.is_object());
    TOVRIN_FUZZ_CHECK(config["outbounds"].size() == 2);
    TOVRIN_FUZZ_CHECK(config["outbounds"][1] ==
                      json::Value({{"tag", "direct"}, {"type", "direct"}}));
    json::Value proxy = config["outbounds"][0];
    if (proxy.is_object()) {
        TOVRIN_FUZZ_CHECK(proxy["domain_resolver"]["server"] == "bootstrap");
        // Both copies lose domain_resolver, so the comparison ignores it whether or not the input
        // already had one; the copy leaves the caller's outbound untouched.
        json::Value original = outbound;
        original.erase("domain_resolver");
        proxy.erase("domain_resolver");
        TOVRIN_FUZZ_CHECK(proxy == original);
    } else {
        TOVRIN_FUZZ_CHECK(proxy == outbound);
    }
    TOVRIN_FUZZ_CHECK(config["route"]["rules"].is_array());
    TOVRIN_FUZZ_CHECK(config["inbounds"][0]["interface_name"] == "TovrinVPN");
    // The replace handler turns invalid UTF-8 into replacement characters instead of throwing; the
    // indented text must still parse.
    const std::string pretty = config.dump(2, ' ', false, json::Value::error_handler_t::replace);
    TOVRIN_FUZZ_CHECK(json::parse_strict(pretty).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto document = json::parse_strict(input);
    // Bytes that are not JSON become one JSON string, so outbounds that are not objects are fuzzed
    // too.
    const json::Value outbound = document ? document->value : json::Value(std::string(input));
    const json::Value before = outbound;

    // When the conversion accepts, the tag is fixed and the network is xhttp exactly when is_xhttp
    // says so, otherwise raw.
    const auto xray = transport::to_xray_outbound(outbound);
    if (xray) {
        TOVRIN_FUZZ_CHECK((*xray)["tag"] == "selected-app-vpn");
        TOVRIN_FUZZ_CHECK((*xray)["streamSettings"]["network"] ==
                          (transport::is_xhttp(outbound) ? "xhttp" : "raw"));
    }

    FixedNetwork network;
    const auto bridge = transport::build_xray_bridge(outbound, network);
    std::optional<json::Value> bridge_config;
    if (bridge) {
        // An accepted bridge exposes a nonzero port and a password that match its own inbound, and
        // its configuration text is a single line.
        const json::Value& port = bridge->outbound["server_port"];
        TOVRIN_FUZZ_CHECK(port.is_number_unsigned() && port != 0);
        TOVRIN_FUZZ_CHECK(bridge->config["inbounds"][0]["port"] == port);
        TOVRIN_FUZZ_CHECK(bridge->config["inbounds"][0]["settings"]["accounts"][0]["pass"] ==
                          bridge->outbound["password"]);
        TOVRIN_FUZZ_CHECK(json::to_text(bridge->config).find('\n') == std::string::npos);
        bridge_config = bridge->config;
    }

    const std::string own = "quelmoravpn-desktop.exe";
    const std::string xray_path = "C:\\Program Files\\Tovrin VPN\\resources/windows/xray.exe";
    const std::vector<std::string> list = {"chrome.exe", own, "telegram.exe"};
    // Only "system" gets no app list; both per-app modes get a list that includes the own
    // executable. The xray path is passed only when a bridge exists, and the proxy is then the
    // bridge's outbound.
    for (const char* mode : {"system", "selected", "bypass"}) {
        const bool per_app = std::string_view(mode) != "system";
        const json::Value& proxy = bridge ? bridge->outbound : outbound;
        auto config = controller::apply_connection_mode(
            proxy, mode, per_app ? std::optional(list) : std::nullopt, own,
            bridge ? std::optional<std::string_view>(xray_path) : std::nullopt);
        TOVRIN_FUZZ_CHECK(config.has_value());
        check_tun_config(*config, proxy);
        // Kept without the adapter rule so each check below starts from the same configuration.
        const json::Value without_rule = *config;
        // The bridge's own configuration gives the rule exactly when its server is an IPv4
        // address; the input itself as a bridge configuration changes nothing when refused.
        if (bridge_config) {
            const json::Value* address =
                json::find(*bridge_config, "/outbounds/0/settings/address");
            const json::Value* port = json::find(*bridge_config, "/outbounds/0/settings/port");
            TOVRIN_FUZZ_CHECK(address != nullptr && address->is_string() && port != nullptr);
            const auto ip = platform::parse_ip_address(address->get<std::string>());
            const bool usable = ip && ip->family == platform::IpFamily::v4 &&
                                port->is_number_unsigned() && *port != 0 && *port <= 65535u;
            TOVRIN_FUZZ_CHECK(
                controller::add_xhttp_adapter_rule(*config, *bridge_config).has_value() == usable);
        }
        // Works on a copy, so a refused call can be compared against the unchanged snapshot.
        json::Value other = without_rule;
        if (!controller::add_xhttp_adapter_rule(other, outbound)) {
            TOVRIN_FUZZ_CHECK(other == without_rule);
        }
    }

    // Probes at both ends of the valid port range.
    for (const std::uint16_t port : {std::uint16_t{1}, std::uint16_t{65535}}) {
        const auto profile = node_checks::probe_profile(outbound, port, "password");
        if (profile) {
            // A profile must be one line of strict JSON that holds a single outbound.
            const std::string line = json::to_text(profile->config);
            TOVRIN_FUZZ_CHECK(line.find('\n') == std::string::npos);
            TOVRIN_FUZZ_CHECK(json::parse_strict(line).has_value());
            TOVRIN_FUZZ_CHECK(profile->config["outbounds"].size() == 1);
        }
    }

    // None of the calls above may have changed the input outbound.
    TOVRIN_FUZZ_CHECK(outbound == before);
    return 0;
}
