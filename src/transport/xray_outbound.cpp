/*
 * Turns a VLESS outbound from the program's profile JSON into an outbound object for the xray
 * configuration, and wraps it in a bridge. The bridge is a password-protected local SOCKS inbound
 * on a loopback port, which the rest of the program reaches through a replacement socks outbound.
 * to_xray_outbound picks Reality or, for XHTTP only, plain TLS, then adds the XHTTP transport
 * settings. build_xray_bridge first reserves a port through BridgeNetwork and resolves a host name
 * to its first IPv4 address. It then converts the outbound and builds both configurations around
 * one fresh password.
 */
#include "transport/xray_outbound.hpp"

#include <string>
#include <utility>

#include "common/uuid.hpp"
#include "transport/messages.hpp"
#include "transport/xhttp_extra.hpp"

namespace tovrin::transport {

namespace {

// False for a missing value and for any value that is not a JSON boolean, so the string "true"
// switches nothing on.
bool is_true_at(const json::Value& value, std::string_view pointer) {
    const json::Value* at = json::find(value, pointer);
    return at != nullptr && at->is_boolean() && at->get<bool>();
}

// A copy of the value at the pointer, or JSON null when there is none.
json::Value copy_or_null(const json::Value& value, std::string_view pointer) {
    const json::Value* at = json::find(value, pointer);
    return at != nullptr ? *at : json::Value(nullptr);
}

// The server name, fingerprint and public key are all required and must be non-empty, and the
// public key goes into the field "password". short_id is optional, copied as it is, and becomes ""
// when absent.
Result<json::Value> reality_settings(const json::Value& outbound) {
    auto server_name = required_string(outbound, "/tls/server_name");
    if (!server_name) {
        return std::unexpected(server_name.error());
    }
    auto fingerprint = required_string(outbound, "/tls/utls/fingerprint");
    if (!fingerprint) {
        return std::unexpected(fingerprint.error());
    }
    auto public_key = required_string(outbound, "/tls/reality/public_key");
    if (!public_key) {
        return std::unexpected(public_key.error());
    }
    json::Value settings = json::Value::object();
    settings["serverName"] = std::string(*server_name);
    settings["fingerprint"] = std::string(*fingerprint);
    settings["password"] = std::string(*public_key);
    const json::Value* short_id = json::find(outbound, "/tls/reality/short_id");
    settings["shortId"] = short_id != nullptr ? *short_id : json::Value("");
    return settings;
}

// allowInsecure is always false here, and alpn is copied only when the profile has it, in whatever
// JSON form it has.
Result<json::Value> tls_settings(const json::Value& outbound) {
    auto server_name = required_string(outbound, "/tls/server_name");
    if (!server_name) {
        return std::unexpected(server_name.error());
    }
    auto fingerprint = required_string(outbound, "/tls/utls/fingerprint");
    if (!fingerprint) {
        return std::unexpected(fingerprint.error());
    }
    json::Value settings = json::Value::object();
    settings["serverName"] = std::string(*server_name);
    settings["fingerprint"] = std::string(*fingerprint);
    settings["allowInsecure"] = false;
    if (const json::Value* alpn = json::find(outbound, "/tls/alpn")) {
        settings["alpn"] = *alpn;
    }
    return settings;
}

// path, host and mode are copied even when absent, as JSON null. extra is written back to text and
// run through validate_xhttp_extra, so a stored object meets the same allow-list and byte limit as
// a share link's text. An extra with an unknown key refuses the whole outbound.
Result<json::Value> xhttp_settings(const json::Value& outbound) {
    json::Value settings = json::Value::object();
    settings["path"] = copy_or_null(outbound, "/transport/path");
    settings["host"] = copy_or_null(outbound, "/transport/host");
    settings["mode"] = copy_or_null(outbound, "/transport/mode");
    if (const json::Value* extra = json::find(outbound, "/transport/extra")) {
        auto checked = validate_xhttp_extra(json::to_text(*extra));
        if (!checked) {
            return std::unexpected(checked.error());
        }
        settings["extra"] = std::move(*checked);
    }
    return settings;
}

// Keeps the resolver's order and returns the first IPv4 entry; IPv6 entries are skipped, and a
// list without IPv4 gives nothing.
std::optional<std::string> first_ipv4(const std::vector<platform::IpAddress>& addresses) {
    for (const platform::IpAddress& address : addresses) {
        if (address.family == platform::IpFamily::v4) {
            return address.text;
        }
    }
    return std::nullopt;
}

}  // namespace

bool is_xhttp(const json::Value& outbound) {
    const json::Value* type = json::find(outbound, "/transport/type");
    return type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "xhttp";
}

// The returned view points into outbound, so it is valid only while that value lives and is not
// changed.
Result<std::string_view> required_string(const json::Value& outbound, std::string_view pointer) {
    const json::Value* at = json::find(outbound, pointer);
    if (at == nullptr || !at->is_string() || at->get_ref<const std::string&>().empty()) {
        return fail(std::string(messages::INCOMPLETE_PROFILE));
    }
    return std::string_view(at->get_ref<const std::string&>());
}

Result<json::Value> to_xray_outbound(const json::Value& outbound) {
    // Only a vless outbound whose /tls/enabled is exactly true is converted; every other outbound
    // is refused as needing another core.
    const json::Value* type = json::find(outbound, "/type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "vless" ||
        !is_true_at(outbound, "/tls/enabled")) {
        return fail(std::string(messages::NEEDS_OTHER_CORE));
    }

    auto server = required_string(outbound, "/server");
    if (!server) {
        return std::unexpected(server.error());
    }
    json::Value settings = json::Value::object();
    settings["address"] = std::string(*server);
    // The port is copied without a check here, and a missing port becomes null.
    settings["port"] = copy_or_null(outbound, "/server_port");
    auto id = required_string(outbound, "/uuid");
    if (!id) {
        return std::unexpected(id.error());
    }
    settings["id"] = std::string(*id);
    settings["encryption"] = "none";
    const json::Value* flow = json::find(outbound, "/flow");
    // flow is copied as given, in any JSON type; for XHTTP, a non-empty string flow is refused
    // further down.
    if (flow != nullptr) {
        settings["flow"] = *flow;
    }

    json::Value stream = json::Value::object();
    stream["network"] = "raw";
    // Reality takes precedence. Without it, plain TLS is allowed only for XHTTP, so a TCP vless
    // outbound with TLS but no Reality is refused.
    if (is_true_at(outbound, "/tls/reality/enabled")) {
        auto reality = reality_settings(outbound);
        if (!reality) {
            return std::unexpected(reality.error());
        }
        stream["security"] = "reality";
        stream["realitySettings"] = std::move(*reality);
    } else {
        if (!is_xhttp(outbound)) {
            return fail(std::string(messages::VLESS_NEEDS_REALITY));
        }
        auto tls = tls_settings(outbound);
        if (!tls) {
            return std::unexpected(tls.error());
        }
        stream["security"] = "tls";
        stream["tlsSettings"] = std::move(*tls);
    }

    // network starts as raw and is overwritten with xhttp here, so XHTTP works over either Reality
    // or TLS.
    if (is_xhttp(outbound)) {
        if (flow != nullptr && flow->is_string() && !flow->get_ref<const std::string&>().empty()) {
            return fail(std::string(messages::XHTTP_FLOW_UNSUPPORTED));
        }
        auto xhttp = xhttp_settings(outbound);
        if (!xhttp) {
            return std::unexpected(xhttp.error());
        }
        stream["network"] = "xhttp";
        stream["xhttpSettings"] = std::move(*xhttp);
    }

    json::Value xray = json::Value::object();
    // The replacement socks outbound of the bridge carries the same tag.
    xray["tag"] = PROXY_OUTBOUND_TAG;
    xray["protocol"] = "vless";
    xray["targetStrategy"] = "UseIPv4";
    xray["settings"] = std::move(settings);
    xray["streamSettings"] = std::move(stream);
    return xray;
}

Result<platform::LoopbackListener> BridgeNetwork::listen() {
    return platform::LoopbackListener::open();
}

Result<std::uint16_t> BridgeNetwork::local_port(const platform::LoopbackListener& listener) {
    return listener.port();
}

Result<std::vector<platform::IpAddress>> BridgeNetwork::resolve(std::string_view host) {
    return platform::resolve_host(host);
}

BridgeNetwork& BridgeNetwork::system() {
    static BridgeNetwork* network = new BridgeNetwork();  // never destroyed: threads may use it
    return *network;
}

Result<XrayBridge> build_xray_bridge(const json::Value& outbound, BridgeNetwork& network) {
    // The listener holds the port until this function returns, on every path.
    auto listener = network.listen();
    if (!listener) {
        return fail(std::string(messages::LOCAL_PORT_UNAVAILABLE));
    }
    auto port = network.local_port(*listener);
    if (!port) {
        return fail(std::string(messages::LOCAL_PORT_UNKNOWN));
    }

    // The conversion works on a copy, so the caller's outbound keeps its host name while the
    // converted outbound gets the resolved address.
    json::Value server_outbound = outbound;
    auto server = required_string(server_outbound, "/server");
    if (!server) {
        return std::unexpected(server.error());
    }
    // An IP literal is used as it stands. Only a host name is resolved, and only in that case is
    // the port checked to be an unsigned JSON number.
    if (!platform::parse_ip_address(*server)) {
        const json::Value* server_port = json::find(server_outbound, "/server_port");
        if (server_port == nullptr || !server_port->is_number_unsigned()) {
            return fail(std::string(messages::BAD_PORT));
        }
        auto addresses = network.resolve(*server);
        if (!addresses) {
            return fail(std::string(messages::SERVER_ADDRESS_UNKNOWN));
        }
        auto ipv4 = first_ipv4(*addresses);
        if (!ipv4) {
            return fail(std::string(messages::NO_IPV4_ADDRESS));
        }
        server_outbound["server"] = std::move(*ipv4);
    }

    // A new password for each bridge; the inbound's account and the replacement outbound share it,
    // so that outbound can log in to the inbound.
    const std::string password = uuid::new_v4();
    auto xray = to_xray_outbound(server_outbound);
    if (!xray) {
        return std::unexpected(xray.error());
    }

    // The reserved port is written into both the inbound and the replacement outbound.
    const std::uint64_t bridge_port = *port;
    json::Value account = json::Value::object();
    account["user"] = LOCAL_PROXY_USER;
    account["pass"] = password;
    json::Value inbound_settings = json::Value::object();
    inbound_settings["auth"] = "password";
    inbound_settings["accounts"] = json::Value::array({std::move(account)});
    inbound_settings["udp"] = true;
    inbound_settings["ip"] = "127.0.0.1";
    json::Value inbound = json::Value::object();
    inbound["tag"] = "local-in";
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = bridge_port;
    inbound["protocol"] = "socks";
    inbound["settings"] = std::move(inbound_settings);

    XrayBridge bridge;
    bridge.config = json::Value::object();
    bridge.config["log"] = {{"loglevel", "none"}};
    bridge.config["inbounds"] = json::Value::array({std::move(inbound)});
    bridge.config["outbounds"] = json::Value::array({std::move(*xray)});

    // Points the program at the local inbound over SOCKS 5, with the same user, password and tag
    // as the converted outbound uses.
    bridge.outbound = json::Value::object();
    bridge.outbound["type"] = "socks";
    bridge.outbound["tag"] = PROXY_OUTBOUND_TAG;
    bridge.outbound["server"] = "127.0.0.1";
    bridge.outbound["server_port"] = bridge_port;
    bridge.outbound["version"] = "5";
    bridge.outbound["username"] = LOCAL_PROXY_USER;
    bridge.outbound["password"] = password;
    return bridge;
}

}  // namespace tovrin::transport
