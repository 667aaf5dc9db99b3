/*
 * Builds the tunnel core's JSON configuration and then reshapes it for a routing mode.
 * build_tun_config produces a base document whose route rules are a sniff rule, a DNS hijack rule
 * and an application rule with an empty `process_name` list pointing at the proxy tag.
 * apply_connection_mode applies the defaults, sets the secure DNS server's detour, and then either
 * drops that application rule (no application list) or fills it with the given names, inverting
 * the rules for "bypass". Extra direct rules for the bridge core or the XHTTP adapter go in front
 * of all other rules. Each step checks the shape it needs through JSON pointers and fails with a
 * message when that shape is missing.
 */
#include "controller/windows/tun_config.hpp"

#include <cstdint>
#include <utility>

#include "common/text.hpp"
#include "controller/messages.hpp"
#include "platform/network.hpp"
#include "transport/xray_outbound.hpp"

namespace tovrin::controller {

namespace {

using transport::PROXY_OUTBOUND_TAG;

// This tag ties the DoH server entry to `dns.final` and to set_secure_dns_detour, which finds the
// server by exact string match.
constexpr std::string_view SECURE_DNS_TAG = "secure-vpn-dns";
constexpr std::string_view DIRECT_TAG = "direct";

// Names the local server tagged "bootstrap" in build_tun_config, so both the proxy outbound's
// domain and any route-level domain are resolved locally before the secure DNS server is
// reachable.
json::Value bootstrap_resolver() {
    return {{"server", "bootstrap"}, {"strategy", "prefer_ipv4"}};
}

// Non-string values never match, so a number, null or object member does not count as the text.
bool is_string(const json::Value& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// Whether an object's member is the given string.
bool member_is(const json::Value& object, std::string_view key, std::string_view text) {
    if (!object.is_object()) {
        return false;
    }
    const auto member = object.find(std::string(key));
    return member != object.end() && is_string(*member, text);
}

// The default detour sends DoH queries through the proxy outbound; set_secure_dns_detour later
// overwrites or removes it per mode.
json::Value secure_dns_server() {
    json::Value server = json::Value::object();
    server["type"] = "https";
    server["tag"] = SECURE_DNS_TAG;
    server["server"] = SECURE_DNS_ADDRESS;
    server["server_port"] = std::uint64_t{443};
    server["path"] = "/dns-query";
    server["tls"] = {{"enabled", true}, {"server_name", SECURE_DNS_TLS_NAME}};
    server["detour"] = PROXY_OUTBOUND_TAG;
    return server;
}

json::Value tun_inbound() {
    json::Value inbound = json::Value::object();
    inbound["type"] = "tun";
    inbound["tag"] = "tun-in";
    inbound["interface_name"] = TUN_INTERFACE_NAME;
    // A /30 block with the interface on its first usable address.
    inbound["address"] = json::Value::array({"172.19.0.1/30"});
    inbound["auto_route"] = true;
    inbound["strict_route"] = true;
    inbound["stack"] = "system";
    return inbound;
}

// For example, route_rule("process_name", ["chrome.exe"], tag) gives a rule routing that process
// to `tag`.
json::Value route_rule(std::string_view match_key, json::Value match, std::string_view outbound) {
    json::Value rule = json::Value::object();
    rule[std::string(match_key)] = std::move(match);
    rule["action"] = "route";
    rule["outbound"] = outbound;
    return rule;
}

// `/route/rules` when it is an array.
json::Value* route_rules(json::Value& config) {
    // Returns null for a missing or non-array value so each caller can fail with its own message.
    json::Value* rules = json::find(config, "/route/rules");
    return rules != nullptr && rules->is_array() ? rules : nullptr;
}

// Sets `final` of the route; the route is an object wherever this is called.
void set_route_final(json::Value& config, std::string_view tag) {
    // Does nothing when `/route` is absent or not an object.
    if (json::Value* route = json::find(config, "/route"); route != nullptr && route->is_object()) {
        (*route)["final"] = tag;
    }
}

}  // namespace

json::Value build_tun_config(json::Value proxy_outbound) {
    // A non-object outbound is left untouched and still becomes the first outbound.
    if (proxy_outbound.is_object()) {
        proxy_outbound["domain_resolver"] = bootstrap_resolver();
    }

    json::Value config = json::Value::object();
    config["log"] = {{"disabled", true}};

    json::Value local_dns = {{"type", "local"}, {"tag", "bootstrap"}};
    config["dns"] = json::Value::object();
    config["dns"]["servers"] = json::Value::array({std::move(local_dns), secure_dns_server()});
    config["dns"]["final"] = SECURE_DNS_TAG;

    config["inbounds"] = json::Value::array({tun_inbound()});

    json::Value direct = {{"type", "direct"}, {"tag", DIRECT_TAG}};
    json::Value outbounds = json::Value::array();
    // The proxy outbound comes first, the direct outbound second.
    outbounds.push_back(std::move(proxy_outbound));
    outbounds.push_back(std::move(direct));
    config["outbounds"] = std::move(outbounds);

    json::Value sniff = {{"action", "sniff"}};
    json::Value dns = {{"protocol", "dns"}, {"action", "hijack-dns"}};
    // The application rule starts with an empty name list; apply_connection_mode finds it by its
    // proxy `outbound` and either fills or removes it.
    json::Value application = route_rule("process_name", json::Value::array(), PROXY_OUTBOUND_TAG);
    json::Value route = json::Value::object();
    route["auto_detect_interface"] = true;
    route["default_domain_resolver"] = bootstrap_resolver();
    route["rules"] = json::Value::array();
    route["rules"].push_back(std::move(sniff));
    route["rules"].push_back(std::move(dns));
    route["rules"].push_back(std::move(application));
    // The base default is direct; every mode sets `final` again.
    route["final"] = DIRECT_TAG;
    config["route"] = std::move(route);
    return config;
}

Result<> apply_tun_defaults(json::Value& config) {
    json::Value* inbound = json::find(config, "/inbounds/0");
    if (inbound == nullptr || !inbound->is_object()) {
        return fail(std::string(messages::NO_TUN_INBOUND));
    }
    (*inbound)["mtu"] = std::uint64_t{1500};
    json::Value* dns = json::find(config, "/dns");
    if (dns == nullptr || !dns->is_object()) {
        return fail(std::string(messages::NO_DNS));
    }
    (*dns)["reverse_mapping"] = false;
    (*dns)["strategy"] = "prefer_ipv4";
    return {};
}

Result<> set_secure_dns_detour(json::Value& config, std::optional<std::string_view> tag) {
    json::Value* servers = json::find(config, "/dns/servers");
    if (servers == nullptr || !servers->is_array()) {
        return fail(std::string(messages::NO_DNS_SERVERS));
    }
    // Only the first server carrying the tag is changed; later duplicates are left as they are.
    for (json::Value& server : *servers) {
        if (!member_is(server, "tag", SECURE_DNS_TAG)) {
            continue;
        }
        if (tag) {
            server["detour"] = *tag;
        } else {
            server.erase("detour");
        }
        return {};
    }
    // Reached when the array is empty or no server carries the tag.
    return fail(std::string(messages::NO_SECURE_DNS));
}

Result<json::Value> apply_connection_mode(json::Value proxy_outbound, std::string_view mode,
                                          std::optional<std::vector<std::string>> applications,
                                          std::string_view own_executable_name,
                                          std::optional<std::string_view> xray_path) {
    json::Value config = build_tun_config(std::move(proxy_outbound));
    if (auto defaults = apply_tun_defaults(config); !defaults) {
        return std::unexpected(defaults.error());
    }

    // Without an application list, all traffic and DNS go through the proxy, and the now-pointless
    // application rule is removed.
    if (!applications) {
        if (auto detour = set_secure_dns_detour(config, PROXY_OUTBOUND_TAG); !detour) {
            return std::unexpected(detour.error());
        }
        json::Value* rules = route_rules(config);
        if (rules == nullptr) {
            return fail(std::string(messages::NO_ROUTE_RULES));
        }
        remove_selected_app_rules(*rules);
        set_route_final(config, PROXY_OUTBOUND_TAG);
    } else {
        // In per-application mode DNS queries leave without a detour, and only the listed
        // processes use the proxy.
        if (auto detour = set_secure_dns_detour(config, std::nullopt); !detour) {
            return std::unexpected(detour.error());
        }
        json::Value* rules = route_rules(config);
        if (rules == nullptr) {
            return fail(std::string(messages::NO_ROUTE_RULES));
        }
        json::Value* application_rule = nullptr;
        // The sniff and DNS hijack rules have no `outbound`, so the first proxy-bound rule is the
        // application rule from build_tun_config.
        for (json::Value& rule : *rules) {
            if (member_is(rule, "outbound", PROXY_OUTBOUND_TAG)) {
                application_rule = &rule;
                break;
            }
        }
        if (application_rule == nullptr) {
            return fail(std::string(messages::NO_SELECTED_APP_RULE));
        }
        json::Value names = json::Value::array();
        // The strings are moved out, so the list is reset afterwards rather than reused.
        for (std::string& name : *applications) {
            names.push_back(std::move(name));
        }
        applications.reset();
        (*application_rule)["process_name"] = std::move(names);
        // These are erased so that only the executable names decide the match.
        application_rule->erase("process_path");
        application_rule->erase("process_path_regex");
        set_route_final(config, DIRECT_TAG);

        // "bypass" inverts the list: for ["chrome.exe", own] the rule becomes ["chrome.exe"] →
        // direct, a new rule [own] → proxy is appended, `final` becomes proxy and DNS goes back
        // through the proxy.
        if (mode == "bypass") {
            set_route_final(config, PROXY_OUTBOUND_TAG);
            if (auto detour = set_secure_dns_detour(config, PROXY_OUTBOUND_TAG); !detour) {
                return std::unexpected(detour.error());
            }
            // Every rule holding a `process_name` array is switched to direct, not only the
            // application rule.
            for (json::Value& rule : *rules) {
                if (!rule.is_object()) {
                    continue;
                }
                const auto process_names = rule.find("process_name");
                if (process_names == rule.end() || !process_names->is_array()) {
                    continue;
                }
                remove_named_entries(*process_names, own_executable_name);
                rule["outbound"] = DIRECT_TAG;
            }
            // Appended after the direct rules, so the client's own executable keeps using the
            // proxy in bypass mode.
            rules->push_back(route_rule("process_name",
                                        json::Value::array({std::string(own_executable_name)}),
                                        PROXY_OUTBOUND_TAG));
        }
    }

    // Done last, so the bridge core's direct rule ends up in front of every rule added above.
    if (xray_path) {
        if (auto added = add_direct_process_rule(config, *xray_path); !added) {
            return std::unexpected(added.error());
        }
    }
    return config;
}

Result<> add_direct_process_rule(json::Value& config, std::string_view executable_path) {
    json::Value* rules = route_rules(config);
    if (rules == nullptr) {
        return fail(std::string(messages::NO_ROUTING_RULES));
    }
    // Inserting at the front places the rule before the sniff and DNS rules.
    rules->insert(
        rules->begin(),
        route_rule("process_path", json::Value::array({std::string(executable_path)}), DIRECT_TAG));
    return {};
}

Result<> add_xhttp_adapter_rule(json::Value& config, const json::Value& bridge_config) {
    const json::Value* address = json::find(bridge_config, "/outbounds/0/settings/address");
    std::optional<platform::IpAddress> ipv4;
    if (address != nullptr && address->is_string()) {
        ipv4 = platform::parse_ip_address(address->get_ref<const std::string&>());
    }
    // This fails when the address is missing, not a string, unparsable or IPv6.
    if (!ipv4 || ipv4->family != platform::IpFamily::v4) {
        return fail(std::string(messages::NO_XHTTP_ADAPTER_IPV4));
    }
    const json::Value* port = json::find(bridge_config, "/outbounds/0/settings/port");
    // Signed or floating JSON numbers fail the unsigned check, as does port 0 or anything above
    // 65535.
    if (port == nullptr || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
        port->get<std::uint64_t>() > 65535) {
        return fail(std::string(messages::BAD_XHTTP_ADAPTER_PORT));
    }
    json::Value* rules = route_rules(config);
    if (rules == nullptr) {
        return fail(std::string(messages::NO_ROUTING_RULES));
    }
    json::Value rule = json::Value::object();
    // A /32 block matches only the server's single address.
    rule["ip_cidr"] = json::Value::array({ipv4->text + "/32"});
    rule["port"] = json::Value::array({port->get<std::uint64_t>()});
    rule["network"] = "tcp";
    rule["action"] = "route";
    rule["outbound"] = DIRECT_TAG;
    rules->insert(rules->begin(), std::move(rule));
    return {};
}

void remove_selected_app_rules(json::Value& rules) {
    if (!rules.is_array()) {
        return;
    }
    // The array is rebuilt from moved elements; the moved-from originals are dropped when `rules`
    // is reassigned.
    json::Value kept = json::Value::array();
    for (json::Value& rule : rules) {
        if (!member_is(rule, "outbound", PROXY_OUTBOUND_TAG)) {
            kept.push_back(std::move(rule));
        }
    }
    rules = std::move(kept);
}

bool differs_from_name(const json::Value& entry, std::string_view name) {
    // Non-string entries count as different, so remove_named_entries keeps them.
    return !entry.is_string() ||
           !text::equals_ignoring_ascii_case(entry.get_ref<const std::string&>(), name);
}

void remove_named_entries(json::Value& entries, std::string_view name) {
    if (!entries.is_array()) {
        return;
    }
    json::Value kept = json::Value::array();
    for (json::Value& entry : entries) {
        if (differs_from_name(entry, name)) {
            kept.push_back(std::move(entry));
        }
    }
    entries = std::move(kept);
}

}  // namespace tovrin::controller
