#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/json.hpp"

// The tunnel core's configuration: a TUN inbound that captures the system's traffic, DNS over
// HTTPS through the proxy, the proxy outbound and a direct one, and the rules of the routing
// mode. Pure transformations of JSON values; the documents are generic values, written with
// their keys in ascending byte order.
namespace tovrin::controller {

// The public DNS-over-HTTPS resolver of the tunnel: it answers at "/dns-query" on port 443 of
// this address with a certificate for this name.
inline constexpr std::string_view SECURE_DNS_ADDRESS = "1.1.1.1";
inline constexpr std::string_view SECURE_DNS_TLS_NAME = "cloudflare-dns.com";

// The name of the tunnel's network adapter.
inline constexpr std::string_view TUN_INTERFACE_NAME = "TovrinVPN";

// The base document around the proxy outbound, which keeps all its members except
// `domain_resolver`, replaced by the local resolver. An outbound that is not an object is put in
// unchanged. Cannot fail.
json::Value build_tun_config(json::Value proxy_outbound);

// Adds the MTU to the TUN inbound (`/inbounds/0`) and the DNS settings to `/dns`.
Result<> apply_tun_defaults(json::Value& config);

// Sets `detour` of the secure DNS server to the tag, or removes it without one.
Result<> set_secure_dns_detour(json::Value& config, std::optional<std::string_view> tag);

// The finished configuration for a routing mode: "system" without an application list, or a
// per-application mode with the list (executable names, the client's own among them). For an
// XHTTP server the bridge core's path (plain text) gives its traffic a direct rule of its own.
Result<json::Value> apply_connection_mode(json::Value proxy_outbound, std::string_view mode,
                                          std::optional<std::vector<std::string>> applications,
                                          std::string_view own_executable_name,
                                          std::optional<std::string_view> xray_path);

// Puts the direct rule for the bridge core's own traffic at the head of `/route/rules`.
Result<> add_direct_process_rule(json::Value& config, std::string_view executable_path);

// Puts the direct rule for TCP to the XHTTP server's IPv4 address and port, both read from the
// bridge's xray configuration, at the head of `/route/rules`.
Result<> add_xhttp_adapter_rule(json::Value& config, const json::Value& bridge_config);

// Removes from a rule array every rule whose `outbound` is the string "selected-app-vpn".
void remove_selected_app_rules(json::Value& rules);

// False only for a JSON string equal to the name when ASCII letters are compared without regard
// to case.
bool differs_from_name(const json::Value& entry, std::string_view name);

// Removes from a JSON array every element for which differs_from_name is false.
void remove_named_entries(json::Value& entries, std::string_view name);

}  // namespace tovrin::controller
