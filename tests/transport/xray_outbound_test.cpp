/*
 * Tests the conversion of a stored VLESS outbound, as the share-link parsers store it, into Xray's
 * outbound form, and the bridge that is built around that conversion. is_xhttp and
 * to_xray_outbound are checked against four stored fixtures and merge-patched variants of them;
 * converted() also checks that the input is left unchanged. build_xray_bridge is driven through
 * ScriptedNetwork, which takes the real loopback listener and port from BridgeNetwork but answers
 * name lookups from a scripted result. It records each name asked and whether the reserved port
 * was still held during the lookup. A bridge pairs a config, with a local SOCKS inbound on that
 * port and password, with an outbound that points at it.
 */
#include "transport/xray_outbound.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "transport/messages.hpp"

namespace tovrin::transport {
namespace {

using platform::IpAddress;
using platform::IpFamily;

// One user id, used in every fixture and expected text.
const std::string UUID = "7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13";

// Stored outbounds as the share-link parsers write them.
json::Value reality_tcp() {
    // No transport, so it converts to network "raw" and keeps its flow.
    return json::Value::parse(R"({
        "type": "vless", "tag": "selected-app-vpn", "server": "203.0.113.7", "server_port": 443,
        "uuid": ")" + UUID + R"(", "flow": "xtls-rprx-vision",
        "tls": {"enabled": true, "server_name": "www.example.com",
                "utls": {"enabled": true, "fingerprint": "chrome"},
                "reality": {"enabled": true, "public_key": "PbK3y", "short_id": "ab12"}}})");
}

// An IPv4 literal as server (never looked up), an empty short id, an empty extra object and no
// flow.
json::Value reality_xhttp() {
    return json::Value::parse(R"({
        "type": "vless", "tag": "selected-app-vpn", "server": "198.51.100.4", "server_port": 8443,
        "uuid": ")" + UUID + R"(",
        "tls": {"enabled": true, "server_name": "cdn.example.net",
                "utls": {"enabled": true, "fingerprint": "firefox"},
                "reality": {"enabled": true, "public_key": "K2", "short_id": ""}},
        "transport": {"type": "xhttp", "path": "/up", "host": "", "mode": "packet-up",
                      "extra": {}}})");
}

// A host name as server, so a bridge must resolve it; plain TLS with alpn and no Reality.
json::Value tls_xhttp() {
    return json::Value::parse(R"({
        "type": "vless", "tag": "selected-app-vpn", "server": "edge.example.org",
        "server_port": 443, "uuid": ")" +
                              UUID + R"(",
        "tls": {"enabled": true, "server_name": "edge.example.org",
                "utls": {"enabled": true, "fingerprint": "chrome"}, "alpn": ["h2", "http/1.1"]},
        "transport": {"type": "xhttp", "path": "/", "host": "edge.example.org", "mode": "auto",
                      "extra": {"noGRPCHeader": true, "scMaxEachPostBytes": 1000000}}})");
}

// A type other than "vless", refused with NEEDS_OTHER_CORE.
json::Value hysteria2() {
    return json::Value::parse(R"({
        "type": "hysteria2", "tag": "selected-app-vpn", "server": "203.0.113.9",
        "server_port": 443, "password": "secret",
        "tls": {"enabled": true, "server_name": "hy.example.com"}})");
}

// The message of a refusal; empty for a bridge that was built.
std::string message_of(const Result<XrayBridge>& bridge) {
    return bridge ? std::string() : bridge.error().message;
}

// Under merge-patch rules a null in the patch removes the member, so {"tls":{"alpn":null}} deletes
// alpn rather than storing null.
json::Value patched(json::Value outbound, const std::string& merge_patch) {
    outbound.merge_patch(json::Value::parse(merge_patch));
    return outbound;
}

// The converted outbound as compact text, or the refusal's message.
std::string converted(const json::Value& outbound) {
    // A copy: the conversion must leave the original as it was.
    const json::Value before = outbound;  // NOLINT(performance-unnecessary-copy-initialization)
    const auto xray = to_xray_outbound(outbound);
    EXPECT_EQ(outbound, before) << "the stored outbound must stay as it was";
    return xray ? json::to_text(*xray) : xray.error().message;
}

// Only a transport object whose type is exactly the string "xhttp" counts. A capital spelling, an
// array, a transport given as a string, or an outbound that is not an object are all false.
TEST(IsXhttp, OnlyTheExactStringMarksAnXhttpOutbound) {
    EXPECT_TRUE(is_xhttp(reality_xhttp()));
    EXPECT_TRUE(is_xhttp(tls_xhttp()));
    EXPECT_FALSE(is_xhttp(reality_tcp()));
    EXPECT_FALSE(is_xhttp(patched(reality_xhttp(), R"({"transport":{"type":"XHTTP"}})")));
    EXPECT_FALSE(is_xhttp(patched(reality_xhttp(), R"({"transport":{"type":["xhttp"]}})")));
    EXPECT_FALSE(is_xhttp(patched(reality_xhttp(), R"({"transport":"xhttp"})")));
    EXPECT_FALSE(is_xhttp(json::Value::parse(R"(["xhttp"])")));
}

// From the expected texts: server becomes settings.address, server_port becomes port, uuid becomes
// id, and encryption is always "none". The public key becomes password and the short id becomes
// shortId. TLS without Reality gives tlsSettings with allowInsecure false, and targetStrategy is
// always "UseIPv4". A flow appears only when stored, and an empty flow is accepted over XHTTP.
TEST(ToXrayOutbound, ConvertsEachKindOfStoredVlessServer) {
    struct Case {
        const char* what;
        json::Value outbound;
        std::string xray;
    };
    // In the sparse cases a missing path or mode is written as null, while a missing alpn or extra
    // is left out. A missing short id becomes "", and a missing port becomes null.
    const Case cases[] = {
        {"Reality over TCP", reality_tcp(),
         R"({"protocol":"vless","settings":{"address":"203.0.113.7","encryption":"none",)"
         R"("flow":"xtls-rprx-vision","id":")" +
             UUID +
             R"(","port":443},"streamSettings":{"network":"raw","realitySettings":)"
             R"({"fingerprint":"chrome","password":"PbK3y","serverName":"www.example.com",)"
             R"("shortId":"ab12"},"security":"reality"},"tag":"selected-app-vpn",)"
             R"("targetStrategy":"UseIPv4"})"},
        {"Reality over XHTTP", reality_xhttp(),
         R"({"protocol":"vless","settings":{"address":"198.51.100.4","encryption":"none",)"
         R"("id":")" +
             UUID +
             R"(","port":8443},"streamSettings":{"network":"xhttp","realitySettings":)"
             R"({"fingerprint":"firefox","password":"K2","serverName":"cdn.example.net",)"
             R"("shortId":""},"security":"reality","xhttpSettings":{"extra":{},"host":"",)"
             R"("mode":"packet-up","path":"/up"}},"tag":"selected-app-vpn",)"
             R"("targetStrategy":"UseIPv4"})"},
        {"TLS over XHTTP", tls_xhttp(),
         R"({"protocol":"vless","settings":{"address":"edge.example.org","encryption":"none",)"
         R"("id":")" +
             UUID +
             R"(","port":443},"streamSettings":{"network":"xhttp","security":"tls",)"
             R"("tlsSettings":{"allowInsecure":false,"alpn":["h2","http/1.1"],)"
             R"("fingerprint":"chrome","serverName":"edge.example.org"},"xhttpSettings":)"
             R"({"extra":{"noGRPCHeader":true,"scMaxEachPostBytes":1000000},)"
             R"("host":"edge.example.org","mode":"auto","path":"/"}},"tag":"selected-app-vpn",)"
             R"("targetStrategy":"UseIPv4"})"},
        // Without alpn, extra, path or mode: no alpn and no extra; path and mode are null.
        {"TLS over XHTTP, sparse",
         patched(tls_xhttp(), R"({"tls":{"alpn":null},"transport":{"path":null,"mode":null,)"
                              R"("extra":null},"flow":""})"),
         R"({"protocol":"vless","settings":{"address":"edge.example.org","encryption":"none",)"
         R"("flow":"","id":")" +
             UUID +
             R"(","port":443},"streamSettings":{"network":"xhttp","security":"tls",)"
             R"("tlsSettings":{"allowInsecure":false,"fingerprint":"chrome",)"
             R"("serverName":"edge.example.org"},"xhttpSettings":{"host":"edge.example.org",)"
             R"("mode":null,"path":null}},"tag":"selected-app-vpn","targetStrategy":"UseIPv4"})"},
        // No short id gives the empty one; no port gives null; a flow of another type is copied.
        {"Reality over TCP, sparse",
         patched(reality_tcp(),
                 R"({"tls":{"reality":{"short_id":null}},"server_port":null,"flow":7})"),
         R"({"protocol":"vless","settings":{"address":"203.0.113.7","encryption":"none",)"
         R"("flow":7,"id":")" +
             UUID +
             R"(","port":null},"streamSettings":{"network":"raw","realitySettings":)"
             R"({"fingerprint":"chrome","password":"PbK3y","serverName":"www.example.com",)"
             R"("shortId":""},"security":"reality"},"tag":"selected-app-vpn",)"
             R"("targetStrategy":"UseIPv4"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(converted(c.outbound), c.xray) << c.what;
    }
}

// The refusals run in order: the type must be exactly "vless", and tls.enabled must be the boolean
// true. Then server, uuid, server name, uTLS fingerprint and public key must be present, or
// INCOMPLETE_PROFILE follows. After that a non-XHTTP outbound needs Reality enabled by the boolean
// true, an XHTTP one refuses any non-empty flow, and the extra is validated last.
TEST(ToXrayOutbound, RefusesWhatXrayCannotCarry) {
    using namespace messages;
    struct Case {
        json::Value outbound;
        std::string_view message;
    };
    // A transport type of "XHTTP" is not XHTTP, so that TLS outbound is held to the Reality rule.
    // A server of 17, not a string, counts as missing. An extra given as the text "{}" is refused,
    // because it must be an object.
    const Case cases[] = {
        {hysteria2(), NEEDS_OTHER_CORE},
        {patched(reality_tcp(), R"({"type":"VLESS"})"), NEEDS_OTHER_CORE},
        {patched(reality_tcp(), R"({"type":null})"), NEEDS_OTHER_CORE},
        {patched(reality_tcp(), R"({"tls":{"enabled":false}})"), NEEDS_OTHER_CORE},
        {patched(reality_tcp(), R"({"tls":{"enabled":null}})"), NEEDS_OTHER_CORE},
        {patched(reality_tcp(), R"({"tls":{"enabled":"true"}})"), NEEDS_OTHER_CORE},
        {patched(reality_tcp(), R"({"tls":{"enabled":1}})"), NEEDS_OTHER_CORE},
        {json::Value::parse(R"(["vless"])"), NEEDS_OTHER_CORE},
        {json::Value("vless"), NEEDS_OTHER_CORE},
        {patched(reality_tcp(), R"({"server":""})"), INCOMPLETE_PROFILE},
        {patched(reality_tcp(), R"({"server":17})"), INCOMPLETE_PROFILE},
        {patched(reality_tcp(), R"({"uuid":null})"), INCOMPLETE_PROFILE},
        {patched(reality_tcp(), R"({"tls":{"server_name":""}})"), INCOMPLETE_PROFILE},
        {patched(reality_tcp(), R"({"tls":{"utls":null}})"), INCOMPLETE_PROFILE},
        {patched(reality_tcp(), R"({"tls":{"reality":{"public_key":""}}})"), INCOMPLETE_PROFILE},
        {patched(tls_xhttp(), R"({"tls":{"utls":{"fingerprint":""}}})"), INCOMPLETE_PROFILE},
        // TLS without XHTTP: Reality is required.
        {patched(reality_tcp(), R"({"tls":{"reality":null}})"), VLESS_NEEDS_REALITY},
        {patched(reality_tcp(), R"({"tls":{"reality":{"enabled":"true"}}})"), VLESS_NEEDS_REALITY},
        {patched(tls_xhttp(), R"({"transport":{"type":"XHTTP"}})"), VLESS_NEEDS_REALITY},
        // The user id is read before the security.
        {patched(reality_tcp(), R"({"tls":{"reality":null},"uuid":""})"), INCOMPLETE_PROFILE},
        {patched(reality_xhttp(), R"({"flow":"xtls-rprx-vision"})"), XHTTP_FLOW_UNSUPPORTED},
        {patched(tls_xhttp(), R"({"flow":"x"})"), XHTTP_FLOW_UNSUPPORTED},
        // The TLS settings come before the flow check.
        {patched(tls_xhttp(), R"({"flow":"x","tls":{"server_name":null}})"), INCOMPLETE_PROFILE},
        {patched(tls_xhttp(), R"({"transport":{"extra":{"other":1}}})"), UNSUPPORTED_XHTTP_EXTRA},
        {patched(tls_xhttp(), R"({"transport":{"extra":"{}"}})"), UNSUPPORTED_XHTTP_EXTRA},
        {patched(tls_xhttp(), R"({"transport":{"extra":[]}})"), UNSUPPORTED_XHTTP_EXTRA},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(converted(c.outbound), c.message) << json::to_text(c.outbound);
    }

    // A stored extra of JSON null is there, and is not an object.
    json::Value null_extra = tls_xhttp();
    // Plain assignment stores a present null, which a merge patch cannot do; that null is refused,
    // while an absent extra is accepted, as in the sparse case.
    null_extra["transport"]["extra"] = nullptr;
    EXPECT_EQ(converted(null_extra), UNSUPPORTED_XHTTP_EXTRA);
}

// ---- Bridge ----------------------------------------------------------------------------------

bool can_bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The real loopback port, an answering resolver, and a record of what was asked.
class ScriptedNetwork : public BridgeNetwork {
  public:
    // The default answer is an empty list, so a host name finds no address and gives
    // NO_IPV4_ADDRESS.
    Result<std::vector<IpAddress>> answer = std::vector<IpAddress>{};
    bool refuse_listen = false;
    bool refuse_port = false;

    std::vector<std::string> asked;
    std::optional<std::uint16_t> reserved;
    std::optional<bool> port_free_while_resolving;

    // The failure text looks like an OS error, but the tests expect it reported as
    // LOCAL_PORT_UNAVAILABLE, not passed through.
    Result<platform::LoopbackListener> listen() override {
        if (refuse_listen) {
            return fail("Too many open files (os error 24)");
        }
        return BridgeNetwork::listen();
    }
    // The port actually read is kept in reserved so resolve() can test it later.
    Result<std::uint16_t> local_port(const platform::LoopbackListener& listener) override {
        if (refuse_port) {
            return fail("Bad file descriptor (os error 9)");
        }
        auto port = BridgeNetwork::local_port(listener);
        if (port) {
            reserved = *port;
        }
        return port;
    }
    // Each call records the host name and, once a port is reserved, whether it could be bound
    // right then; false means the bridge still held its listener during the lookup.
    Result<std::vector<IpAddress>> resolve(std::string_view host) override {
        asked.emplace_back(host);
        if (reserved) {
            port_free_while_resolving = can_bind(*reserved);
        }
        return answer;
    }
};

// The bridge's two documents as they must be, for the port and password the bridge chose.
std::string expected_config(std::uint64_t port, const std::string& password,
                            const std::string& xray_outbound) {
    return R"({"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"socks","settings":{"accounts":[{"pass":")" + password +
           R"(","user":"tovrin"}],"auth":"password","ip":"127.0.0.1","udp":true},)"
           R"("tag":"local-in"}],"log":{"loglevel":"none"},"outbounds":[)" +
           xray_outbound + "]}";
}

std::string expected_outbound(std::uint64_t port, const std::string& password) {
    return R"({"password":")" + password + R"(","server":"127.0.0.1","server_port":)" +
           std::to_string(port) +
           R"(,"tag":"selected-app-vpn","type":"socks","username":"tovrin","version":"5"})";
}

// The server is an IPv4 literal, so nothing is looked up. The port must be the reserved one and
// not zero. The password must have the form of a random version-4 UUID: a version digit of 4 and a
// variant digit of 8, 9, a or b.
TEST(BuildXrayBridge, BuildsBothSidesAroundOnePortAndPassword) {
    ScriptedNetwork network;
    const json::Value outbound = reality_xhttp();
    const auto bridge = build_xray_bridge(outbound, network);
    ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
    EXPECT_TRUE(network.asked.empty()) << "an IPv4 literal is not resolved";

    const json::Value& port = bridge->outbound["server_port"];
    ASSERT_TRUE(port.is_number_unsigned());
    // value_or(0) together with the check against zero also catches a port that was never
    // reserved.
    EXPECT_EQ(port, network.reserved.value_or(0));
    EXPECT_NE(port, 0);
    const std::string password = bridge->outbound["password"].get<std::string>();
    EXPECT_TRUE(std::regex_match(
        password,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << password;

    EXPECT_EQ(json::to_text(bridge->outbound),
              expected_outbound(port.get<std::uint64_t>(), password));
    // converted(outbound) builds the expected text, so the config's outbound is exactly the plain
    // conversion, with the literal address unchanged.
    EXPECT_EQ(json::to_text(bridge->config),
              expected_config(port.get<std::uint64_t>(), password, converted(outbound)));
    // The port is stored as an unsigned number, not as text.
    EXPECT_TRUE(bridge->config["inbounds"][0]["port"].is_number_unsigned());
}

// Whether the build fails (no IPv4 address) or succeeds, the port is held while the name is looked
// up and can be bound again once the call returns. The bridge therefore keeps no listener
// afterwards, and the port is left for the other core to bind.
TEST(BuildXrayBridge, HoldsThePortOnlyWhileItRuns) {
    ScriptedNetwork network;
    const auto bridge = build_xray_bridge(tls_xhttp(), network);  // a host name: resolved
    ASSERT_EQ(message_of(bridge), messages::NO_IPV4_ADDRESS);
    ASSERT_TRUE(network.reserved.has_value());
    EXPECT_EQ(network.port_free_while_resolving, false);
    EXPECT_TRUE(can_bind(*network.reserved));

    ScriptedNetwork succeeding;
    succeeding.answer = std::vector<IpAddress>{{IpFamily::v4, "192.0.2.10"}};
    const auto built = build_xray_bridge(tls_xhttp(), succeeding);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    EXPECT_EQ(succeeding.port_free_while_resolving, false);
    EXPECT_TRUE(can_bind(built->outbound["server_port"].get<std::uint16_t>()));
}

// Two builds on the same network get different passwords, and each config's inbound account uses
// its own outbound's password.
TEST(BuildXrayBridge, EveryBridgeHasAPasswordOfItsOwn) {
    ScriptedNetwork network;
    const auto first = build_xray_bridge(reality_xhttp(), network);
    const auto second = build_xray_bridge(reality_xhttp(), network);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->outbound["password"], second->outbound["password"]);
    EXPECT_EQ(first->config["inbounds"][0]["settings"]["accounts"][0]["pass"],
              first->outbound["password"]);
    EXPECT_EQ(second->config["inbounds"][0]["settings"]["accounts"][0]["pass"],
              second->outbound["password"]);
}

// The first IPv4 address in answer order is taken, even behind IPv6 ones. No IPv4 address gives
// NO_IPV4_ADDRESS, and a failed lookup gives SERVER_ADDRESS_UNKNOWN. A bad or missing port refuses
// a host name before any lookup, yet an IPv4 literal without a port still builds. An IPv6 literal
// is kept unresolved, while a bracketed one is looked up as a name.
TEST(BuildXrayBridge, ResolvesAHostNameToItsFirstIpv4Address) {
    using namespace messages;
    const IpAddress v6a{IpFamily::v6, "2001:db8::1"};
    const IpAddress v6b{IpFamily::v6, "2001:db8::2"};
    const IpAddress v4a{IpFamily::v4, "192.0.2.10"};
    const IpAddress v4b{IpFamily::v4, "192.0.2.11"};
    struct Case {
        const char* what;
        json::Value outbound;
        Result<std::vector<IpAddress>> answer;
        std::vector<std::string> asked;
        std::string outcome;  // the address in the xray outbound, or the message
    };
    // none and edge are the two possible records of names asked: no lookup, or one lookup of the
    // fixture's host.
    const std::vector<std::string> none;
    const std::vector<std::string> edge = {"edge.example.org"};
    const Case cases[] = {
        {"IPv6 first, then IPv4", tls_xhttp(), std::vector{v6a, v4a, v6b, v4b}, edge, "192.0.2.10"},
        {"IPv4 only", tls_xhttp(), std::vector{v4b}, edge, "192.0.2.11"},
        {"IPv6 only", tls_xhttp(), std::vector{v6a, v6b}, edge, std::string(NO_IPV4_ADDRESS)},
        {"no address", tls_xhttp(), std::vector<IpAddress>{}, edge, std::string(NO_IPV4_ADDRESS)},
        {"resolver fails", tls_xhttp(), fail("Name or service not known"), edge,
         std::string(SERVER_ADDRESS_UNKNOWN)},
        {"port as text", patched(tls_xhttp(), R"({"server_port":"443"})"), std::vector{v4a}, none,
         std::string(BAD_PORT)},
        {"negative port", patched(tls_xhttp(), R"({"server_port":-1})"), std::vector{v4a}, none,
         std::string(BAD_PORT)},
        {"port with a fraction", patched(tls_xhttp(), R"({"server_port":443.0})"), std::vector{v4a},
         none, std::string(BAD_PORT)},
        {"no port", patched(tls_xhttp(), R"({"server_port":null})"), std::vector{v4a}, none,
         std::string(BAD_PORT)},
        {"IPv4 literal without a port",
         patched(tls_xhttp(), R"({"server":"192.0.2.99",)"
                              R"("server_port":null})"),
         std::vector{v4a}, none, "192.0.2.99"},
        // Kept as it is; the tunnel's adapter rule then refuses it.
        {"IPv6 literal", patched(tls_xhttp(), R"({"server":"2001:db8::7"})"), std::vector{v4a},
         none, "2001:db8::7"},
        // The parsers keep the brackets of a URL's IPv6 host: that is a name, not an address.
        {"bracketed IPv6",
         patched(tls_xhttp(), R"({"server":"[2001:db8::7]"})"),
         fail("Name or service not known"),
         {"[2001:db8::7]"},
         std::string(SERVER_ADDRESS_UNKNOWN)},
        {"no server", patched(tls_xhttp(), R"({"server":null})"), std::vector{v4a}, none,
         std::string(INCOMPLETE_PROFILE)},
        {"empty server", patched(tls_xhttp(), R"({"server":""})"), std::vector{v4a}, none,
         std::string(INCOMPLETE_PROFILE)},
        {"not VLESS", hysteria2(), std::vector{v4a}, none, std::string(NEEDS_OTHER_CORE)},
        {"conversion refused after resolving", patched(tls_xhttp(), R"({"flow":"x"})"),
         std::vector{v4a}, edge, std::string(XHTTP_FLOW_UNSUPPORTED)},
    };
    for (const Case& c : cases) {
        ScriptedNetwork network;
        network.answer = c.answer;
        const auto bridge = build_xray_bridge(c.outbound, network);
        // The outcome is the address written into the config's outbound, or the refusal's message.
        const std::string outcome =
            bridge ? bridge->config["outbounds"][0]["settings"]["address"].get<std::string>()
                   : bridge.error().message;
        EXPECT_EQ(outcome, c.outcome) << c.what;
        // A conversion refused after resolving still shows the lookup, so resolution comes before
        // conversion.
        EXPECT_EQ(network.asked, c.asked) << c.what;
    }
}

// A failed listen gives LOCAL_PORT_UNAVAILABLE, and a port that cannot be read gives
// LOCAL_PORT_UNKNOWN. A null profile still gives the port's message, which shows the port is taken
// before the profile is read.
TEST(BuildXrayBridge, ReportsAPortThatCannotBeHadOrRead) {
    ScriptedNetwork no_listener;
    no_listener.refuse_listen = true;
    EXPECT_EQ(message_of(build_xray_bridge(reality_xhttp(), no_listener)),
              messages::LOCAL_PORT_UNAVAILABLE);

    ScriptedNetwork no_port;
    no_port.refuse_port = true;
    EXPECT_EQ(message_of(build_xray_bridge(reality_xhttp(), no_port)),
              messages::LOCAL_PORT_UNKNOWN);
    // The port comes before the profile is looked at.
    EXPECT_EQ(message_of(build_xray_bridge(json::Value(nullptr), no_port)),
              messages::LOCAL_PORT_UNKNOWN);
}

TEST(BuildXrayBridge, UsesTheSystemResolver) {
    const auto bridge = build_xray_bridge(patched(tls_xhttp(), R"({"server":"localhost"})"));
    ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
    EXPECT_EQ(bridge->config["outbounds"][0]["settings"]["address"], "127.0.0.1");
}

}  // namespace
}  // namespace tovrin::transport
