/*
 * Checks a parsed JSON configuration against the one exact shape each core command accepts (the
 * TUN configuration, the XHTTP bridge's configuration, and the two probe profiles) and turns an
 * accepted document into a CorePlan: the kind of inbound, its port where the document gives one,
 * its account and the outbound its traffic takes. The private helpers walk the document and throw
 * a Refusal at the first mismatch, carrying a slash-separated path to the offending value and the
 * reason. Each public check wraps its walk in `checked`, which turns that Refusal, or any other
 * std::exception raised while reading, into a failed Result. `members` refuses unknown keys, so a
 * document passes only when every member is one the checks know. Many values must equal fixed
 * strings. check_route infers the routing mode from how many rules follow the fixed ones.
 */
#include "core_config.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "common/uuid.hpp"

namespace tovrin::standins {

namespace {

using json::Value;

// The first thing found wrong; thrown inside this file only and turned into the error text at
// each public check.
struct Refusal {
    // The complete error text: path, colon, reason, e.g. "/outbounds/0/tls/enabled: true is
    // expected".
    std::string text;
};

// An empty path stands for the document's root, because the public checks pass "" for the top
// level: refuse("", "an object is expected") gives "the document: an object is expected". It
// always throws, so callers go on only when the check passed.
[[noreturn]] void refuse(const std::string& where, std::string_view what) {
    throw Refusal{(where.empty() ? std::string("the document") : where) + ": " + std::string(what)};
}

// Path of a member: at("/dns", "servers") gives "/dns/servers". at("", "log") gives "/log", which
// is why the root is "".
std::string at(const std::string& where, std::string_view key) {
    return where + "/" + std::string(key);
}

// Path of an array element: at("/dns/servers", 1) gives "/dns/servers/1".
std::string at(const std::string& where, std::size_t index) {
    return where + "/" + std::to_string(index);
}

// A missing key is reported at the parent's path with the key named in the text, since the child
// path would point at nothing. The returned reference lives as long as the document.
const Value& member(const Value& object, std::string_view key, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end()) {
        refuse(where, "the member \"" + std::string(key) + "\" is missing");
    }
    return *it;
}

// `object` must be an object holding every one of `required` and nothing beyond `required` and
// `optional`.
void members(const Value& object, const std::string& where,
             std::initializer_list<std::string_view> required,
             std::initializer_list<std::string_view> optional = {}) {
    // Tested first so that the lookups and the walk over items below only ever see an object.
    if (!object.is_object()) {
        refuse(where, "an object is expected");
    }
    // Missing keys are reported in the order of `required`, so the first missing one in that list
    // is named.
    for (const std::string_view key : required) {
        (void)member(object, key, where);
    }
    // Every key present must appear in one of the two lists. The comparison is exact and
    // case-sensitive: "Type" is refused where "type" is expected.
    for (const auto& [key, value] : object.items()) {
        const bool known = std::find(required.begin(), required.end(), key) != required.end() ||
                           std::find(optional.begin(), optional.end(), key) != optional.end();
        if (!known) {
            refuse(where, "the member \"" + key + "\" is not expected");
        }
    }
}

// The returned reference points into the document, so it stays valid only while the document
// lives.
const std::string& text(const Value& value, const std::string& where) {
    if (!value.is_string()) {
        refuse(where, "a string is expected");
    }
    return value.get_ref<const std::string&>();
}

// The empty string is refused with its own reason, separate from a wrong type.
const std::string& non_empty_text(const Value& value, const std::string& where) {
    const std::string& content = text(value, where);
    if (content.empty()) {
        refuse(where, "an empty string");
    }
    return content;
}

// A missing key is refused at the parent path. A non-string or a different string is refused at
// the child path, e.g. "/inbounds/0/type".
void expect_text(const Value& object, std::string_view key, const std::string& where,
                 std::string_view expected) {
    if (text(member(object, key, where), at(where, key)) != expected) {
        refuse(at(where, key), "\"" + std::string(expected) + "\" is expected");
    }
}

// A value that is not a boolean, such as the string "true", is refused with the same message as
// the wrong boolean.
void expect_bool(const Value& object, std::string_view key, const std::string& where,
                 bool expected) {
    const Value& value = member(object, key, where);
    if (!value.is_boolean() || value.get<bool>() != expected) {
        refuse(at(where, key), expected ? "true is expected" : "false is expected");
    }
}

// Bounds are inclusive. A value that json::as_unsigned does not turn into a number is refused with
// the same range message as one outside the bounds; e.g. low 1 and high 65535 refuses 0 and 65536.
std::uint64_t unsigned_in(const Value& value, const std::string& where, std::uint64_t low,
                          std::uint64_t high) {
    const auto number = json::as_unsigned(value);
    if (!number || *number < low || *number > high) {
        refuse(where, "an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                          " is expected");
    }
    return *number;
}

// The cast cannot truncate, because the range check already caps the value at 65535. Port 0 is
// refused.
std::uint16_t port(const Value& value, const std::string& where) {
    return static_cast<std::uint16_t>(unsigned_in(value, where, 1, 65535));
}

// Returns its argument so that a check can be chained into an index, as array(x, p)[i].
const Value& array(const Value& value, const std::string& where) {
    if (!value.is_array()) {
        refuse(where, "an array is expected");
    }
    return value;
}

// Callers index [0] or [1] right after this, which the exact size makes valid. The wording picks
// the singular: "exactly 1 element is expected".
const Value& array_of(const Value& value, const std::string& where, std::size_t size) {
    if (array(value, where).size() != size) {
        refuse(where, "exactly " + std::to_string(size) + (size == 1 ? " element" : " elements") +
                          " is expected");
    }
    return value;
}

// False, rather than an error, when `object` is not an object, so optional members can be probed
// before their parent is known to be an object.
bool has(const Value& object, std::string_view key) {
    return object.is_object() && object.contains(key);
}

bool is_ipv4(const std::string& address) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// Same test for an IPv6 literal. A bracketed form such as "[::1]" fails.
bool is_ipv6(const std::string& address) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// The length 3 is explicit so that the NUL character is part of the searched set; built from the
// literal alone, the view would end before it.
bool has_line_break_or_nul(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// ASCII-only and locale-independent. Bytes outside A to Z, including non-ASCII ones, are left
// unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gives the form used to detect duplicate process names, so "Chrome.EXE" and "chrome.exe" count as
// the same name.
std::string ascii_lowered(std::string_view value) {
    std::string lowered(value);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    return lowered;
}

// A fresh random UUID in the client's form: version 4, lower-case, hyphenated.
void expect_v4_uuid_text(const Value& value, const std::string& where) {
    // Only the exact textual form is accepted: upper-case hex, braces or missing hyphens are
    // refused even when the UUID itself would be valid.
    const std::string& id = text(value, where);
    // 36 characters is the 8-4-4-4-12 layout with its four hyphens.
    bool good = id.size() == 36;
    for (std::size_t i = 0; good && i < id.size(); ++i) {
        const char c = id[i];
        // Positions 8, 13, 18 and 23 are the hyphens between the groups; every other position must
        // be a lower-case hex digit.
        good = (i == 8 || i == 13 || i == 18 || i == 23)
                   ? c == '-'
                   : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    // id[14] is the version digit and id[19] the variant digit (8, 9, a or b). Both are read only
    // when `good` holds, so the string has 36 characters by then.
    if (!good || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) {
        refuse(where, "a random (version 4) UUID in lower-case hyphenated form is expected");
    }
}

// The credential is kept as the parsed UUID's raw bytes, not its text, so any textual form that
// uuid::parse accepts yields the same credential.
std::string uuid_bytes(const Value& value, const std::string& where) {
    const auto parsed = uuid::parse(non_empty_text(value, where));
    if (!parsed) {
        refuse(where, "not a UUID");
    }
    return std::string(reinterpret_cast<const char*>(parsed->data()), parsed->size());
}

// Looked at before the other members, so that a server of another kind is named as such.
void expect_type(const Value& outbound, const std::string& where, std::string_view type) {
    // Checked before `members`, so a server of another kind fails on its "type" rather than on its
    // unexpected members.
    if (!outbound.is_object()) {
        refuse(where, "an object is expected");
    }
    expect_text(outbound, "type", where, type);
}

// The resolver must be exactly {"server":"bootstrap","strategy":"prefer_ipv4"}. Any other key is
// refused.
void expect_resolver(const Value& value, const std::string& where) {
    members(value, where, {"server", "strategy"});
    expect_text(value, "server", where, "bootstrap");
    expect_text(value, "strategy", where, "prefer_ipv4");
}

// The XHTTP tuning object: six optional keys with bounded values.
void check_xhttp_extra(const Value& extra, const std::string& where) {
    // No key is required, so an empty object passes. Each key present is then type- and
    // range-checked below.
    members(extra, where, {},
            {"noSSEHeader", "noGRPCHeader", "uplinkHTTPMethod", "scMaxEachPostBytes",
             "scMaxBufferedPosts", "scMinPostsIntervalMs"});
    for (const std::string_view key : {"noSSEHeader", "noGRPCHeader"}) {
        if (has(extra, key) && !extra[std::string(key)].is_boolean()) {
            refuse(at(where, key), "a boolean is expected");
        }
    }
    // Only the two methods named are accepted, and they are compared case-sensitively.
    if (has(extra, "uplinkHTTPMethod")) {
        const std::string& method = text(extra["uplinkHTTPMethod"], at(where, "uplinkHTTPMethod"));
        if (method != "POST" && method != "OPTIONS") {
            refuse(at(where, "uplinkHTTPMethod"), "\"POST\" or \"OPTIONS\" is expected");
        }
    }
    // Bounds are inclusive: 1 to 16,000,000 bytes per post, 1 to 1024 buffered posts, and an
    // interval from 0 to 60,000 ms (0 allowed).
    if (has(extra, "scMaxEachPostBytes")) {
        (void)unsigned_in(extra["scMaxEachPostBytes"], at(where, "scMaxEachPostBytes"), 1,
                          16'000'000);
    }
    if (has(extra, "scMaxBufferedPosts")) {
        (void)unsigned_in(extra["scMaxBufferedPosts"], at(where, "scMaxBufferedPosts"), 1, 1024);
    }
    if (has(extra, "scMinPostsIntervalMs")) {
        (void)unsigned_in(extra["scMinPostsIntervalMs"], at(where, "scMinPostsIntervalMs"), 0,
                          60'000);
    }
}

// ---- sing-box outbounds ----------------------------------------------------------------------

// A VLESS Reality server over TCP, as the share-link parser stores it, with the bootstrap
// resolver. (An XHTTP server never stands here: it is reached through the bridge.)
VpnOutbound check_vless_reality_outbound(const Value& outbound, const std::string& where) {
    // The type is checked before the key set, so a Hysteria2 object here is refused as "\"vless\"
    // is expected".
    expect_type(outbound, where, "vless");
    members(outbound, where,
            {"type", "tag", "server", "server_port", "uuid", "tls", "domain_resolver"}, {"flow"});
    expect_text(outbound, "type", where, "vless");
    expect_text(outbound, "tag", where, "selected-app-vpn");
    VpnOutbound result;
    result.protocol = VpnProtocol::vless;
    // Only server, port and credential reach the result. The TLS and Reality members are checked
    // below but not kept.
    result.server = non_empty_text(outbound["server"], at(where, "server"));
    result.port = port(outbound["server_port"], at(where, "server_port"));
    // The "uuid" must parse; its bytes become the credential.
    result.credential = uuid_bytes(outbound["uuid"], at(where, "uuid"));
    // "flow" is optional, but when present it must be exactly "xtls-rprx-vision".
    if (has(outbound, "flow")) {
        expect_text(outbound, "flow", where, "xtls-rprx-vision");
    }
    const std::string tls_at = at(where, "tls");
    const Value& tls = outbound["tls"];
    // All four TLS members are required. The fingerprint may be empty, while server_name must not
    // be.
    members(tls, tls_at, {"enabled", "server_name", "utls", "reality"});
    expect_bool(tls, "enabled", tls_at, true);
    (void)non_empty_text(tls["server_name"], at(tls_at, "server_name"));
    members(tls["utls"], at(tls_at, "utls"), {"enabled", "fingerprint"});
    expect_bool(tls["utls"], "enabled", at(tls_at, "utls"), true);
    (void)text(tls["utls"]["fingerprint"], at(tls_at, "utls/fingerprint"));
    const std::string reality_at = at(tls_at, "reality");
    // public_key must be non-empty, while short_id may be the empty string.
    members(tls["reality"], reality_at, {"enabled", "public_key", "short_id"});
    expect_bool(tls["reality"], "enabled", reality_at, true);
    (void)non_empty_text(tls["reality"]["public_key"], at(reality_at, "public_key"));
    (void)text(tls["reality"]["short_id"], at(reality_at, "short_id"));
    // Checked last, so a configuration wrong both here and in TLS is refused on TLS.
    expect_resolver(outbound["domain_resolver"], at(where, "domain_resolver"));
    return result;
}

// A Hysteria2 server as the share-link parser stores it; in the tunnel's configuration with the
// bootstrap resolver, in a probe profile unchanged (without it).
VpnOutbound check_hysteria2_outbound(const Value& outbound, const std::string& where,
                                     bool with_resolver) {
    // The tunnel's configuration requires the resolver, and the probe profile forbids it, since
    // "domain_resolver" then lies in neither key list.
    expect_type(outbound, where, "hysteria2");
    if (with_resolver) {
        members(outbound, where,
                {"type", "tag", "server", "server_port", "password", "tls", "domain_resolver"},
                {"obfs"});
        expect_resolver(outbound["domain_resolver"], at(where, "domain_resolver"));
    } else {
        members(outbound, where, {"type", "tag", "server", "server_port", "password", "tls"},
                {"obfs"});
    }
    expect_text(outbound, "type", where, "hysteria2");
    expect_text(outbound, "tag", where, "selected-app-vpn");
    VpnOutbound result;
    result.protocol = VpnProtocol::hysteria2;
    result.server = non_empty_text(outbound["server"], at(where, "server"));
    result.port = port(outbound["server_port"], at(where, "server_port"));
    // The password is kept as text, unlike VLESS's UUID bytes.
    result.credential = non_empty_text(outbound["password"], at(where, "password"));
    // At most 4096 bytes and no CR, LF or NUL; e.g. "secret\n" is refused.
    if (result.credential.size() > 4096 || has_line_break_or_nul(result.credential)) {
        refuse(at(where, "password"), "not a usable password");
    }
    const std::string tls_at = at(where, "tls");
    members(outbound["tls"], tls_at, {"enabled", "server_name"});
    expect_bool(outbound["tls"], "enabled", tls_at, true);
    (void)text(outbound["tls"]["server_name"], at(tls_at, "server_name"));
    if (has(outbound, "obfs")) {
        const std::string obfs_at = at(where, "obfs");
        members(outbound["obfs"], obfs_at, {"type", "password"});
        expect_text(outbound["obfs"], "type", obfs_at, "salamander");
        (void)non_empty_text(outbound["obfs"]["password"], at(obfs_at, "password"));
    }
    return result;
}

// The tunnel's way to the XHTTP bridge.
SocksOutbound check_bridge_socks_outbound(const Value& outbound, const std::string& where) {
    // Every key is required. The server must be loopback, the version the string "5" (not the
    // number), and the user the fixed "tovrin".
    members(outbound, where,
            {"type", "tag", "server", "server_port", "version", "username", "password",
             "domain_resolver"});
    expect_text(outbound, "type", where, "socks");
    expect_text(outbound, "tag", where, "selected-app-vpn");
    expect_text(outbound, "server", where, "127.0.0.1");
    expect_text(outbound, "version", where, "5");
    expect_text(outbound, "username", where, "tovrin");
    // The password must be a fresh version-4 UUID in lower-case text.
    expect_v4_uuid_text(outbound["password"], at(where, "password"));
    expect_resolver(outbound["domain_resolver"], at(where, "domain_resolver"));
    // The port is read only after the other checks, so its range error comes last. The password is
    // passed on as its UUID text, not as bytes.
    return SocksOutbound{port(outbound["server_port"], at(where, "server_port")), "tovrin",
                         outbound["password"].get<std::string>()};
}

// ---- xray outbound ---------------------------------------------------------------------------

enum class XrayUse { bridge, probe };

// Shared by the bridge and the xray probe. `use` decides whether the server must be an IP literal
// and whether raw transport is allowed.
VpnOutbound check_xray_outbound(const Value& outbound, const std::string& where, XrayUse use) {
    members(outbound, where, {"tag", "protocol", "targetStrategy", "settings", "streamSettings"});
    expect_text(outbound, "tag", where, "selected-app-vpn");
    expect_text(outbound, "protocol", where, "vless");
    expect_text(outbound, "targetStrategy", where, "UseIPv4");

    const std::string settings_at = at(where, "settings");
    const Value& settings = outbound["settings"];
    members(settings, settings_at, {"address", "port", "id", "encryption"}, {"flow"});
    VpnOutbound result;
    result.protocol = VpnProtocol::vless;
    result.server = non_empty_text(settings["address"], at(settings_at, "address"));
    // The bridge refuses a hostname such as "vpn.example" and accepts only an IPv4 or IPv6
    // literal. The probe accepts either.
    if (use == XrayUse::bridge && !is_ipv4(result.server) && !is_ipv6(result.server)) {
        refuse(at(settings_at, "address"), "the bridge needs the server's IP address");
    }
    result.port = port(settings["port"], at(settings_at, "port"));
    result.credential = uuid_bytes(settings["id"], at(settings_at, "id"));
    expect_text(settings, "encryption", settings_at, "none");

    const std::string stream_at = at(where, "streamSettings");
    const Value& stream = outbound["streamSettings"];
    // streamSettings' key set depends on its network and security, so these two are read before
    // `members` is applied to it.
    if (!stream.is_object()) {
        refuse(stream_at, "an object is expected");
    }
    const std::string& network =
        text(member(stream, "network", stream_at), at(stream_at, "network"));
    const std::string& security =
        text(member(stream, "security", stream_at), at(stream_at, "security"));
    const bool xhttp = network == "xhttp";
    // Only "raw" and "xhttp" are known networks. The bridge then narrows this to "xhttp".
    if (!xhttp && network != "raw") {
        refuse(at(stream_at, "network"), "\"raw\" or \"xhttp\" is expected");
    }
    if (use == XrayUse::bridge && !xhttp) {
        refuse(at(stream_at, "network"), "the bridge serves XHTTP servers only");
    }
    // An empty flow is accepted like none. "xtls-rprx-vision" is accepted only over raw; with
    // xhttp it is refused, as is any other flow.
    if (has(settings, "flow")) {
        const std::string& flow = text(settings["flow"], at(settings_at, "flow"));
        if (!flow.empty() && (flow != "xtls-rprx-vision" || xhttp)) {
            refuse(at(settings_at, "flow"), "no flow of this transport");
        }
    }

    // Reality works over both networks; xhttpSettings is required exactly when the network is
    // xhttp.
    if (security == "reality") {
        if (xhttp) {
            members(stream, stream_at, {"network", "security", "realitySettings", "xhttpSettings"});
        } else {
            members(stream, stream_at, {"network", "security", "realitySettings"});
        }
        const std::string reality_at = at(stream_at, "realitySettings");
        const Value& reality = stream["realitySettings"];
        members(reality, reality_at, {"serverName", "fingerprint", "password", "shortId"});
        (void)non_empty_text(reality["serverName"], at(reality_at, "serverName"));
        (void)non_empty_text(reality["fingerprint"], at(reality_at, "fingerprint"));
        (void)non_empty_text(reality["password"], at(reality_at, "password"));
        (void)text(reality["shortId"], at(reality_at, "shortId"));
    } else if (security == "tls") {
        // Plain TLS is accepted only with XHTTP, so raw with "tls" is refused here before its
        // settings are read.
        if (!xhttp) {
            refuse(at(stream_at, "security"), "TLS without Reality needs XHTTP");
        }
        members(stream, stream_at, {"network", "security", "tlsSettings", "xhttpSettings"});
        const std::string tls_at = at(stream_at, "tlsSettings");
        const Value& tls = stream["tlsSettings"];
        members(tls, tls_at, {"serverName", "fingerprint", "allowInsecure"}, {"alpn"});
        (void)non_empty_text(tls["serverName"], at(tls_at, "serverName"));
        (void)non_empty_text(tls["fingerprint"], at(tls_at, "fingerprint"));
        // allowInsecure must be present and false, so certificate checks cannot be switched off.
        expect_bool(tls, "allowInsecure", tls_at, false);
        // When given, alpn must be a non-empty list of "h2", "h3" or "http/1.1". Repeats are not
        // refused.
        if (has(tls, "alpn")) {
            const Value& alpn = array(tls["alpn"], at(tls_at, "alpn"));
            if (alpn.empty()) {
                refuse(at(tls_at, "alpn"), "an empty list");
            }
            for (std::size_t i = 0; i < alpn.size(); ++i) {
                const std::string& protocol = text(alpn[i], at(at(tls_at, "alpn"), i));
                if (protocol != "h2" && protocol != "h3" && protocol != "http/1.1") {
                    refuse(at(at(tls_at, "alpn"), i), "an unknown protocol");
                }
            }
        }
    } else {
        refuse(at(stream_at, "security"), "\"reality\" or \"tls\" is expected");
    }

    if (xhttp) {
        const std::string xhttp_at = at(stream_at, "xhttpSettings");
        const Value& settings_of_xhttp = stream["xhttpSettings"];
        // path, host and mode must all be present but may each be null, which skips their checks.
        members(settings_of_xhttp, xhttp_at, {"path", "host", "mode"}, {"extra"});
        if (const Value& path = settings_of_xhttp["path"]; !path.is_null()) {
            const std::string& value = text(path, at(xhttp_at, "path"));
            // A path must begin with '/' and be at most 2048 bytes long, with no line break or
            // NUL. An empty string fails the '/' test.
            if (!value.starts_with('/') || value.size() > 2048 || has_line_break_or_nul(value)) {
                refuse(at(xhttp_at, "path"), "not a usable path");
            }
        }
        if (const Value& host = settings_of_xhttp["host"]; !host.is_null()) {
            const std::string& value = text(host, at(xhttp_at, "host"));
            // At most 253 bytes, which is the limit on a DNS name's length. An empty host passes.
            if (value.size() > 253 || has_line_break_or_nul(value)) {
                refuse(at(xhttp_at, "host"), "not a usable host");
            }
        }
        if (const Value& mode = settings_of_xhttp["mode"]; !mode.is_null()) {
            const std::string& value = text(mode, at(xhttp_at, "mode"));
            // The four modes are compared exactly and case-sensitively.
            if (value != "auto" && value != "stream-one" && value != "packet-up" &&
                value != "stream-up") {
                refuse(at(xhttp_at, "mode"), "an unknown mode");
            }
        }
        if (has(settings_of_xhttp, "extra")) {
            check_xhttp_extra(settings_of_xhttp["extra"], at(xhttp_at, "extra"));
        }
    }
    return result;
}

// ---- The tunnel's routing --------------------------------------------------------------------

void check_names(const Value& names, const std::string& where, std::size_t low, std::size_t high,
                 std::set<std::string>& seen) {
    // `seen` is shared between the calls of one route check, so a name is refused even when it
    // first appeared in another rule's list.
    array(names, where);
    if (names.size() < low || names.size() > high) {
        refuse(where, "from " + std::to_string(low) + " to " + std::to_string(high) +
                          " names are expected");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = non_empty_text(names[i], at(where, i));
        // Names are compared lower-cased: ["a.exe", "A.EXE"] is refused at index 1.
        if (!seen.insert(ascii_lowered(name)).second) {
            refuse(at(where, i), "a name given twice");
        }
    }
}

// The rule holds exactly its names key, "action":"route" and the given outbound. The caller checks
// the names themselves.
void check_route_rule(const Value& rule, const std::string& where, std::string_view names_key,
                      std::string_view outbound) {
    members(rule, where, {names_key, "action", "outbound"});
    expect_text(rule, "action", where, "route");
    expect_text(rule, "outbound", where, outbound);
}

// The routing of one of the three modes; the proxy outbound is a bridge exactly when `bridged`.
void check_route(const Value& route, const std::string& where, bool bridged, bool dns_detour) {
    // The DNS detour's presence is passed in, because whether it is required depends on the mode
    // found here.
    members(route, where, {"auto_detect_interface", "default_domain_resolver", "rules", "final"});
    expect_bool(route, "auto_detect_interface", where, true);
    expect_resolver(route["default_domain_resolver"], at(where, "default_domain_resolver"));
    const std::string rules_at = at(where, "rules");
    const Value& rules = array(route["rules"], rules_at);
    std::size_t next = 0;
    // Hands out the rules in order and refuses once they run out, so the switch below never sees a
    // count that has wrapped below zero.
    auto rule = [&]() -> const Value& {
        if (next >= rules.size()) {
            refuse(rules_at, "a rule is missing");
        }
        return rules[next++];
    };

    if (bridged) {
        // The path is taken before rule() advances `next`, so it names the index of the rule about
        // to be checked.
        const std::string adapter_at = at(rules_at, next);
        const Value& adapter = rule();
        members(adapter, adapter_at, {"ip_cidr", "port", "network", "action", "outbound"});
        const Value& cidr = array_of(adapter["ip_cidr"], at(adapter_at, "ip_cidr"), 1);
        const std::string& range = text(cidr[0], at(adapter_at, "ip_cidr/0"));
        if (!range.ends_with("/32") || !is_ipv4(range.substr(0, range.size() - 3))) {
            refuse(at(adapter_at, "ip_cidr/0"), "an IPv4 address with /32 is expected");
        }
        (void)port(array_of(adapter["port"], at(adapter_at, "port"), 1)[0],
                   at(adapter_at, "port/0"));
        expect_text(adapter, "network", adapter_at, "tcp");
        expect_text(adapter, "action", adapter_at, "route");
        expect_text(adapter, "outbound", adapter_at, "direct");

        // The second bridged rule routes one named process, the bridge's own, directly, so the
        // bridge's traffic does not loop back into the tunnel.
        const std::string process_at = at(rules_at, next);
        const Value& process = rule();
        check_route_rule(process, process_at, "process_path", "direct");
        (void)non_empty_text(
            array_of(process["process_path"], at(process_at, "process_path"), 1)[0],
            at(process_at, "process_path/0"));
    }

    // After any bridge rules come the sniff rule and then the DNS hijack rule, in that order.
    const std::string sniff_at = at(rules_at, next);
    const Value& sniff = rule();
    members(sniff, sniff_at, {"action"});
    expect_text(sniff, "action", sniff_at, "sniff");
    const std::string dns_at = at(rules_at, next);
    const Value& dns = rule();
    members(dns, dns_at, {"protocol", "action"});
    expect_text(dns, "protocol", dns_at, "dns");
    expect_text(dns, "action", dns_at, "hijack-dns");

    const std::string final_at = at(where, "final");
    const std::string& final_outbound = text(route["final"], final_at);
    std::set<std::string> names;
    // The mode is inferred from how many rules remain. With a bridge and 6 rules, `next` is 4
    // after the fixed rules, so 2 remain and the bypass mode is checked.
    switch (rules.size() - next) {
        case 0:  // "system"
            // System mode: everything goes through the proxy, and so must secure DNS.
            if (final_outbound != "selected-app-vpn" || !dns_detour) {
                refuse(final_at,
                       "all traffic goes through the proxy: \"selected-app-vpn\" and the "
                       "secure DNS server's detour are expected");
            }
            break;
        case 1: {  // "selected"
            const std::string app_at = at(rules_at, next);
            const Value& applications = rule();
            check_route_rule(applications, app_at, "process_name", "selected-app-vpn");
            // Selected mode: 1 to 33 listed applications go through the proxy. Everything else,
            // DNS included, goes directly.
            check_names(applications["process_name"], at(app_at, "process_name"), 1, 33, names);
            if (final_outbound != "direct" || dns_detour) {
                refuse(final_at,
                       "only the listed applications go through the proxy: \"direct\" "
                       "and no detour of the secure DNS server are expected");
            }
            break;
        }
        case 2: {  // "bypass"
            const std::string app_at = at(rules_at, next);
            const Value& applications = rule();
            check_route_rule(applications, app_at, "process_name", "direct");
            // Bypass mode: 0 to 32 applications go directly, and then exactly one process is
            // routed through the proxy. Because `names` is shared, that process may not also
            // appear in the bypass list.
            check_names(applications["process_name"], at(app_at, "process_name"), 0, 32, names);
            const std::string own_at = at(rules_at, next);
            const Value& own = rule();
            check_route_rule(own, own_at, "process_name", "selected-app-vpn");
            check_names(own["process_name"], at(own_at, "process_name"), 1, 1, names);
            if (final_outbound != "selected-app-vpn" || !dns_detour) {
                refuse(final_at,
                       "the listed applications bypass the proxy: \"selected-app-vpn\" "
                       "and the secure DNS server's detour are expected");
            }
            break;
        }
        default:
            // Three or more remaining rules match no mode.
            refuse(rules_at, "more rules than any routing mode has");
    }
}

// Refusal is caught before the general std::exception. Another error raised while reading the
// document becomes "the configuration cannot be read: " followed by its message, and success
// returns the CorePlan unchanged.
template <class Check>
Result<CorePlan> checked(Check check) {
    try {
        return check();
    } catch (const Refusal& refusal) {
        return fail(refusal.text);
    } catch (const std::exception& error) {
        return fail(std::string("the configuration cannot be read: ") + error.what());
    }
}

}  // namespace

Result<CorePlan> check_tun_config(const json::Value& config) {
    return checked([&] {
        // The document must be an object holding exactly these five members.
        members(config, "", {"log", "dns", "inbounds", "outbounds", "route"});
        members(config["log"], "/log", {"disabled"});
        expect_bool(config["log"], "disabled", "/log", true);

        // Exactly one inbound, and it must be a TUN with these fixed values.
        const Value& tun = array_of(config["inbounds"], "/inbounds", 1)[0];
        members(tun, "/inbounds/0",
                {"type", "tag", "interface_name", "address", "auto_route", "strict_route", "stack",
                 "mtu"});
        expect_text(tun, "type", "/inbounds/0", "tun");
        expect_text(tun, "tag", "/inbounds/0", "tun-in");
        expect_text(tun, "interface_name", "/inbounds/0", "TovrinVPN");
        if (text(array_of(tun["address"], "/inbounds/0/address", 1)[0], "/inbounds/0/address/0") !=
            "172.19.0.1/30") {
            refuse("/inbounds/0/address/0", "\"172.19.0.1/30\" is expected");
        }
        expect_bool(tun, "auto_route", "/inbounds/0", true);
        expect_bool(tun, "strict_route", "/inbounds/0", true);
        expect_text(tun, "stack", "/inbounds/0", "system");
        (void)unsigned_in(tun["mtu"], "/inbounds/0/mtu", 1500, 1500);

        // Exactly two outbounds. The second must be the plain "direct" one, and the first is the
        // proxy.
        const Value& outbounds = array_of(config["outbounds"], "/outbounds", 2);
        members(outbounds[1], "/outbounds/1", {"type", "tag"});
        expect_text(outbounds[1], "type", "/outbounds/1", "direct");
        expect_text(outbounds[1], "tag", "/outbounds/1", "direct");
        const Value& proxy = outbounds[0];
        // A non-object proxy leaves the type empty, which falls through to the final refusal
        // instead of failing inside a check.
        const std::string type =
            proxy.is_object() ? text(member(proxy, "type", "/outbounds/0"), "/outbounds/0/type")
                              : std::string();
        // No port is assigned in this branch; the TUN configuration names none.
        CorePlan plan;
        plan.inbound = CorePlan::Inbound::tunnel;
        if (type == "vless") {
            plan.outbound = check_vless_reality_outbound(proxy, "/outbounds/0");
        } else if (type == "hysteria2") {
            plan.outbound = check_hysteria2_outbound(proxy, "/outbounds/0", true);
        } else if (type == "socks") {
            plan.outbound = check_bridge_socks_outbound(proxy, "/outbounds/0");
        } else {
            refuse("/outbounds/0", "a VLESS, Hysteria2 or bridge (SOCKS) outbound is expected");
        }

        // DNS has exactly a local "bootstrap" server followed by a DoH server tagged
        // "secure-vpn-dns", in that order.
        const Value& dns = config["dns"];
        members(dns, "/dns", {"servers", "final", "reverse_mapping", "strategy"});
        expect_text(dns, "final", "/dns", "secure-vpn-dns");
        expect_bool(dns, "reverse_mapping", "/dns", false);
        expect_text(dns, "strategy", "/dns", "prefer_ipv4");
        const Value& servers = array_of(dns["servers"], "/dns/servers", 2);
        members(servers[0], "/dns/servers/0", {"type", "tag"});
        expect_text(servers[0], "type", "/dns/servers/0", "local");
        expect_text(servers[0], "tag", "/dns/servers/0", "bootstrap");
        const Value& secure = servers[1];
        members(secure, "/dns/servers/1", {"type", "tag", "server", "server_port", "path", "tls"},
                {"detour"});
        expect_text(secure, "type", "/dns/servers/1", "https");
        expect_text(secure, "tag", "/dns/servers/1", "secure-vpn-dns");
        // The DoH server must be an IPv4 literal on port 443 with path "/dns-query".
        if (!is_ipv4(text(secure["server"], "/dns/servers/1/server"))) {
            refuse("/dns/servers/1/server", "an IPv4 address is expected");
        }
        (void)unsigned_in(secure["server_port"], "/dns/servers/1/server_port", 443, 443);
        expect_text(secure, "path", "/dns/servers/1", "/dns-query");
        members(secure["tls"], "/dns/servers/1/tls", {"enabled", "server_name"});
        expect_bool(secure["tls"], "enabled", "/dns/servers/1/tls", true);
        (void)non_empty_text(secure["tls"]["server_name"], "/dns/servers/1/tls/server_name");
        // The detour is optional, but if present it must name the proxy. Whether it is present
        // must match the routing mode that check_route finds.
        const bool detour = has(secure, "detour");
        if (detour) {
            expect_text(secure, "detour", "/dns/servers/1", "selected-app-vpn");
        }

        // The route is bridged exactly when the proxy outbound was the SOCKS one.
        check_route(config["route"], "/route", std::holds_alternative<SocksOutbound>(plan.outbound),
                    detour);
        return plan;
    });
}

// The bridge: a password-protected SOCKS inbound on loopback that must carry an XHTTP VLESS server
// named by its IP address.
Result<CorePlan> check_bridge_config(const json::Value& config) {
    return checked([&] {
        members(config, "", {"log", "inbounds", "outbounds"});
        members(config["log"], "/log", {"loglevel"});
        expect_text(config["log"], "loglevel", "/log", "none");
        const Value& socks = array_of(config["inbounds"], "/inbounds", 1)[0];
        members(socks, "/inbounds/0", {"tag", "listen", "port", "protocol", "settings"});
        expect_text(socks, "tag", "/inbounds/0", "local-in");
        expect_text(socks, "listen", "/inbounds/0", "127.0.0.1");
        expect_text(socks, "protocol", "/inbounds/0", "socks");
        const Value& settings = socks["settings"];
        members(settings, "/inbounds/0/settings", {"auth", "accounts", "udp", "ip"});
        expect_text(settings, "auth", "/inbounds/0/settings", "password");
        // UDP must be enabled, and the UDP address given as "ip" must be loopback.
        expect_bool(settings, "udp", "/inbounds/0/settings", true);
        expect_text(settings, "ip", "/inbounds/0/settings", "127.0.0.1");
        const Value& account =
            array_of(settings["accounts"], "/inbounds/0/settings/accounts", 1)[0];
        members(account, "/inbounds/0/settings/accounts/0", {"user", "pass"});
        expect_text(account, "user", "/inbounds/0/settings/accounts/0", "tovrin");
        // The account's password must be a lower-case version-4 UUID, and it becomes the plan's
        // account together with "tovrin".
        expect_v4_uuid_text(account["pass"], "/inbounds/0/settings/accounts/0/pass");

        CorePlan plan;
        plan.inbound = CorePlan::Inbound::socks;
        // The port is read after the account checks, so a wrong account is reported before a bad
        // port.
        plan.port = port(socks["port"], "/inbounds/0/port");
        plan.account = Account{"tovrin", account["pass"].get<std::string>()};
        // XrayUse::bridge makes check_xray_outbound refuse raw transport and hostnames.
        plan.outbound = check_xray_outbound(array_of(config["outbounds"], "/outbounds", 1)[0],
                                            "/outbounds/0", XrayUse::bridge);
        return plan;
    });
}

// The Hysteria2 probe profile. Its members are listed in alphabetical order, and unlike the
// tunnel's outbound, its Hysteria2 outbound has no resolver.
Result<CorePlan> check_sing_box_probe(const json::Value& config) {
    return checked([&] {
        members(config, "", {"dns", "inbounds", "log", "outbounds", "route"});
        members(config["dns"], "/dns", {"servers"});
        const Value& local = array_of(config["dns"]["servers"], "/dns/servers", 1)[0];
        members(local, "/dns/servers/0", {"tag", "type"});
        expect_text(local, "tag", "/dns/servers/0", "local");
        expect_text(local, "type", "/dns/servers/0", "local");
        const Value& http = array_of(config["inbounds"], "/inbounds", 1)[0];
        members(http, "/inbounds/0",
                {"listen", "listen_port", "set_system_proxy", "type", "users"});
        expect_text(http, "listen", "/inbounds/0", "127.0.0.1");
        expect_bool(http, "set_system_proxy", "/inbounds/0", false);
        expect_text(http, "type", "/inbounds/0", "http");
        const Value& user = array_of(http["users"], "/inbounds/0/users", 1)[0];
        members(user, "/inbounds/0/users/0", {"password", "username"});
        // The HTTP user's password must be a lower-case version-4 UUID, and it becomes the Basic
        // authorization password.
        expect_v4_uuid_text(user["password"], "/inbounds/0/users/0/password");
        expect_text(user, "username", "/inbounds/0/users/0", "tovrin");
        members(config["log"], "/log", {"disabled"});
        expect_bool(config["log"], "disabled", "/log", true);
        members(config["route"], "/route", {"default_domain_resolver", "final"});
        expect_text(config["route"], "default_domain_resolver", "/route", "local");
        expect_text(config["route"], "final", "/route", "selected-app-vpn");

        CorePlan plan;
        plan.inbound = CorePlan::Inbound::http;
        // The port comes from "listen_port", between 1 and 65535.
        plan.port = port(http["listen_port"], "/inbounds/0/listen_port");
        plan.account = Account{"tovrin", user["password"].get<std::string>()};
        plan.outbound = check_hysteria2_outbound(array_of(config["outbounds"], "/outbounds", 1)[0],
                                                 "/outbounds/0", false);
        return plan;
    });
}

// The VLESS probe profile. XrayUse::probe allows raw or XHTTP transport and a server given as a
// hostname.
Result<CorePlan> check_xray_probe(const json::Value& config) {
    return checked([&] {
        members(config, "", {"inbounds", "log", "outbounds"});
        const Value& http = array_of(config["inbounds"], "/inbounds", 1)[0];
        members(http, "/inbounds/0", {"listen", "port", "protocol", "settings"});
        expect_text(http, "listen", "/inbounds/0", "127.0.0.1");
        expect_text(http, "protocol", "/inbounds/0", "http");
        members(http["settings"], "/inbounds/0/settings", {"accounts"});
        const Value& account =
            array_of(http["settings"]["accounts"], "/inbounds/0/settings/accounts", 1)[0];
        members(account, "/inbounds/0/settings/accounts/0", {"pass", "user"});
        expect_v4_uuid_text(account["pass"], "/inbounds/0/settings/accounts/0/pass");
        expect_text(account, "user", "/inbounds/0/settings/accounts/0", "tovrin");
        members(config["log"], "/log", {"loglevel"});
        expect_text(config["log"], "loglevel", "/log", "none");

        CorePlan plan;
        plan.inbound = CorePlan::Inbound::http;
        // The port comes from "port", unlike the other probe's "listen_port".
        plan.port = port(http["port"], "/inbounds/0/port");
        plan.account = Account{"tovrin", account["pass"].get<std::string>()};
        plan.outbound = check_xray_outbound(array_of(config["outbounds"], "/outbounds", 1)[0],
                                            "/outbounds/0", XrayUse::probe);
        return plan;
    });
}

}  // namespace tovrin::standins
