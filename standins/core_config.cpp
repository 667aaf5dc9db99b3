#include "core_config.hpp"

#include <set>

namespace tovrin::standins {

namespace {

bool is_text(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

bool is_port(const json::Value& value) {
    const auto port = json::as_unsigned(value);
    return port && *port >= 1 && *port <= 65535;
}

const json::Value* member(const json::Value& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// True when `object` has the member `key`, a text equal to `expected`.
bool text_is(const json::Value& object, const char* key, std::string_view expected) {
    const json::Value* value = member(object, key);
    return value != nullptr && value->is_string() &&
           value->get_ref<const std::string&>() == expected;
}

}  // namespace

std::string check_tun_config(const json::Value& config) {
    if (!config.is_object()) {
        return "the configuration is not an object";
    }
    const auto* inbounds = member(config, "inbounds");
    if (inbounds == nullptr || !inbounds->is_array() || inbounds->size() != 1) {
        return "exactly one inbound is expected";
    }
    const auto& tun = (*inbounds)[0];
    if (!tun.is_object() || !text_is(tun, "type", "tun") || !text_is(tun, "tag", "tun-in") ||
        !text_is(tun, "interface_name", "TovrinVPN")) {
        return "the inbound is not the TUN inbound \"TovrinVPN\"";
    }
    const auto* address = member(tun, "address");
    if (address == nullptr || !address->is_array() || address->empty()) {
        return "the TUN inbound has no address";
    }
    for (const auto& entry : *address) {
        if (!entry.is_string()) {
            return "a TUN address is not a string";
        }
    }

    const auto* outbounds = member(config, "outbounds");
    if (outbounds == nullptr || !outbounds->is_array() || outbounds->empty()) {
        return "no outbounds";
    }
    std::set<std::string> tags;
    for (const auto& outbound : *outbounds) {
        if (!outbound.is_object() || !is_text(outbound, "type") || !is_text(outbound, "tag")) {
            return "an outbound without type or tag";
        }
        if (!tags.insert(outbound["tag"].get<std::string>()).second) {
            return "two outbounds share a tag";
        }
    }
    if (!tags.contains("direct")) {
        return "no direct outbound";
    }

    const auto* dns = member(config, "dns");
    const auto* servers = dns ? member(*dns, "servers") : nullptr;
    if (servers == nullptr || !servers->is_array() || servers->empty()) {
        return "no DNS servers";
    }
    std::set<std::string> dns_tags;
    for (const auto& server : *servers) {
        if (!server.is_object() || !is_text(server, "type") || !is_text(server, "tag")) {
            return "a DNS server without type or tag";
        }
        dns_tags.insert(server["tag"].get<std::string>());
        if (const auto* detour = member(server, "detour");
            detour && (!detour->is_string() || !tags.contains(detour->get<std::string>()))) {
            return "a DNS detour names no outbound";
        }
    }
    if (const auto* final_server = member(*dns, "final");
        final_server &&
        (!final_server->is_string() || !dns_tags.contains(final_server->get<std::string>()))) {
        return "the final DNS server is unknown";
    }

    const auto* route = member(config, "route");
    const auto* rules = route ? member(*route, "rules") : nullptr;
    if (rules == nullptr || !rules->is_array()) {
        return "no route rules";
    }
    for (const auto& rule : *rules) {
        if (!rule.is_object() || !is_text(rule, "action")) {
            return "a rule without action";
        }
        if (rule["action"] == "route" &&
            (!is_text(rule, "outbound") || !tags.contains(rule["outbound"].get<std::string>()))) {
            return "a route rule names no outbound";
        }
    }
    if (const auto* final_outbound = member(*route, "final");
        final_outbound &&
        (!final_outbound->is_string() || !tags.contains(final_outbound->get<std::string>()))) {
        return "the final outbound is unknown";
    }
    return {};
}

std::string check_bridge_config(const json::Value& config) {
    if (!config.is_object()) {
        return "the configuration is not an object";
    }
    const auto* inbounds = member(config, "inbounds");
    if (inbounds == nullptr || !inbounds->is_array() || inbounds->size() != 1) {
        return "exactly one inbound is expected";
    }
    const auto& socks = (*inbounds)[0];
    if (!socks.is_object() || !text_is(socks, "protocol", "socks") ||
        !text_is(socks, "listen", "127.0.0.1") || !member(socks, "port") ||
        !is_port(socks["port"])) {
        return "the inbound is not a SOCKS inbound on 127.0.0.1";
    }
    const auto* settings = member(socks, "settings");
    const auto* accounts = settings ? member(*settings, "accounts") : nullptr;
    if (settings == nullptr || !text_is(*settings, "auth", "password") || accounts == nullptr ||
        !accounts->is_array() || accounts->size() != 1 || !is_text((*accounts)[0], "user") ||
        !is_text((*accounts)[0], "pass")) {
        return "the SOCKS inbound needs one password account";
    }

    const auto* outbounds = member(config, "outbounds");
    if (outbounds == nullptr || !outbounds->is_array() || outbounds->size() != 1) {
        return "exactly one outbound is expected";
    }
    const auto& vless = (*outbounds)[0];
    const auto* server = member(vless, "settings");
    if (!vless.is_object() || !text_is(vless, "protocol", "vless") || server == nullptr ||
        !is_text(*server, "address") || !member(*server, "port") || !is_port((*server)["port"]) ||
        !is_text(*server, "id")) {
        return "the outbound is not a VLESS outbound with address, port and id";
    }
    const auto* stream = member(vless, "streamSettings");
    if (stream == nullptr || !is_text(*stream, "network") || !is_text(*stream, "security")) {
        return "the outbound has no stream settings";
    }
    return {};
}

}  // namespace tovrin::standins
