/*
 * Checks probe_profile, which turns one stored outbound into a whole probe configuration for one
 * of two cores. VLESS outbounds are converted into an xray outbound, and Hysteria2 outbounds are
 * placed unchanged into a sing-box config. Both configs get the same kind of local HTTP inbound
 * with a user and password. The expected literals below are compared byte for byte with
 * json::to_text output, so key order and compact form matter. profile_of folds a profile or a
 * refusal into one string, so every case can be checked with EXPECT_EQ.
 */
#include "node_checks/probe_profiles.hpp"

#include <gtest/gtest.h>

#include <string>

#include "node_checks/messages.hpp"
#include "transport/messages.hpp"

namespace tovrin::node_checks {
namespace {

// One VLESS user id, used in the stored outbounds and again as settings.id in the expected xray
// outbounds, so the conversion must carry it through unchanged.
const std::string UUID = "7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13";
// Default inbound password passed by profile_of; both expected-profile builders place it in their
// inbound user entry.
const std::string PASSWORD = "3d9f6c1e-8a2b-4c7d-9e0f-1a2b3c4d5e6f";

// Reality over plain TCP. In the expected xray form, public_key becomes realitySettings.password,
// short_id becomes shortId, and the network is raw.
const std::string REALITY_TCP =
    R"({"flow":"xtls-rprx-vision","server":"203.0.113.7","server_port":443,)"
    R"("tag":"selected-app-vpn","tls":{"enabled":true,"reality":{"enabled":true,)"
    R"("public_key":"PbK3y","short_id":"ab12"},"server_name":"www.example.com",)"
    R"("utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":")" +
    UUID + R"("})";

// XHTTP with ordinary TLS and ALPN h2. Its transport fields reappear as xhttpSettings, and its TLS
// block reappears as tlsSettings with allowInsecure false.
const std::string TLS_XHTTP =
    R"({"server":"edge.example.org","server_port":443,"tag":"selected-app-vpn",)"
    R"("tls":{"alpn":["h2"],"enabled":true,"server_name":"edge.example.org",)"
    R"("utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"extra":{},)"
    R"("host":"","mode":"auto","path":"/x","type":"xhttp"},"type":"vless","uuid":")" +
    UUID + R"("})";

const std::string HYSTERIA2 =
    R"({"password":"hy-secret","server":"198.51.100.20","server_port":8443,)"
    R"("tag":"selected-app-vpn","tls":{"enabled":true,"server_name":"hy.example.com"},)"
    R"("type":"hysteria2"})";

// The same server with a salamander obfs block, showing that extra keys reach the sing-box profile
// untouched.
const std::string HYSTERIA2_OBFS =
    R"({"obfs":{"password":"obfs-secret","type":"salamander"},"password":"hy-secret",)"
    R"("server":"198.51.100.20","server_port":8443,"tag":"selected-app-vpn",)"
    R"("tls":{"enabled":true,"server_name":"hy.example.com"},"type":"hysteria2"})";

// Expected xray config around one converted outbound: the loopback HTTP inbound on port 20808 with
// a fixed user and PASSWORD, and logging off.
std::string xray_profile(const std::string& xray_outbound) {
    return R"({"inbounds":[{"listen":"127.0.0.1","port":20808,"protocol":"http",)"
           R"("settings":{"accounts":[{"pass":")" +
           PASSWORD + R"(","user":"tovrin"}]}}],"log":{"loglevel":"none"},"outbounds":[)" +
           xray_outbound + "]}";
}

// Expected sing-box config: a local DNS server as the default domain resolver, the same loopback
// inbound under listen_port and users, and logs disabled. Routing sends everything to the outbound
// tagged selected-app-vpn, which is why each stored outbound carries that tag.
std::string sing_box_profile(const std::string& stored) {
    return R"({"dns":{"servers":[{"tag":"local","type":"local"}]},"inbounds":[{"listen":)"
           R"("127.0.0.1","listen_port":20808,"set_system_proxy":false,"type":"http",)"
           R"("users":[{"password":")" +
           PASSWORD + R"(","username":"tovrin"}]}],"log":{"disabled":true},"outbounds":[)" +
           stored + R"(],"route":{"default_domain_resolver":"local","final":"selected-app-vpn"}})";
}

// The profile as compact text, prefixed with its core, or the refusal's message.
std::string profile_of(const json::Value& outbound, std::uint16_t port = 20808,
                       const std::string& password = PASSWORD) {
    // On refusal, the error's message is returned as it stands, so refusal cases compare directly
    // against message constants.
    const auto profile = probe_profile(outbound, port, password);
    if (!profile) {
        return profile.error().message;
    }
    return (profile->core == ProbeCore::xray ? "xray " : "sing-box ") +
           json::to_text(profile->config);
}

// Each stored outbound kind must yield exactly the core and config shown, as a single line of
// text.
TEST(ProbeProfile, EachServerKindGetsItsCoreAndProfile) {
    struct Case {
        const char* what;
        std::string outbound;
        std::string profile;
    };
    const Case cases[] = {
        {"VLESS Reality", REALITY_TCP,
         "xray " +
             xray_profile(R"({"protocol":"vless","settings":{"address":"203.0.113.7",)"
                          R"("encryption":"none","flow":"xtls-rprx-vision","id":")" +
                          UUID +
                          R"(","port":443},"streamSettings":{"network":"raw","realitySettings":)"
                          R"({"fingerprint":"chrome","password":"PbK3y","serverName":)"
                          R"("www.example.com","shortId":"ab12"},"security":"reality"},)"
                          R"("tag":"selected-app-vpn","targetStrategy":"UseIPv4"})")},
        {"VLESS XHTTP", TLS_XHTTP,
         "xray " + xray_profile(
                       R"({"protocol":"vless","settings":{"address":"edge.example.org",)"
                       R"("encryption":"none","id":")" +
                       UUID +
                       R"(","port":443},"streamSettings":{"network":"xhttp","security":"tls",)"
                       R"("tlsSettings":{"allowInsecure":false,"alpn":["h2"],"fingerprint":)"
                       R"("chrome","serverName":"edge.example.org"},"xhttpSettings":{"extra":{},)"
                       R"("host":"","mode":"auto","path":"/x"}},"tag":"selected-app-vpn",)"
                       R"("targetStrategy":"UseIPv4"})")},
        {"Hysteria2", HYSTERIA2, "sing-box " + sing_box_profile(HYSTERIA2)},
        {"Hysteria2 with obfuscation", HYSTERIA2_OBFS,
         "sing-box " + sing_box_profile(HYSTERIA2_OBFS)},
    };
    for (const Case& c : cases) {
        const std::string profile = profile_of(json::Value::parse(c.outbound));
        EXPECT_EQ(profile, c.profile) << c.what;
        EXPECT_EQ(profile.find('\n'), std::string::npos) << c.what;
    }
}

// Type matching is exact, so upper case, a trailing space, a number, an array or a missing type
// are all refused. So are other types such as socks, and JSON values that are not objects. The
// last two cases get past that check and fail inside the VLESS conversion instead.
TEST(ProbeProfile, RefusesWhatNoCoreChecks) {
    struct Case {
        std::string outbound;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"type":"VLESS","server":"203.0.113.7"})", messages::PROFILE_NOT_CHECKABLE},
        {R"({"type":"Hysteria2"})", messages::PROFILE_NOT_CHECKABLE},
        {R"({"type":"hysteria"})", messages::PROFILE_NOT_CHECKABLE},
        {R"({"type":"vless "})", messages::PROFILE_NOT_CHECKABLE},
        {R"({"type":7})", messages::PROFILE_NOT_CHECKABLE},
        {R"({"type":["vless"]})", messages::PROFILE_NOT_CHECKABLE},
        {R"({"server":"203.0.113.7"})", messages::PROFILE_NOT_CHECKABLE},
        {R"({"type":"socks","tag":"selected-app-vpn"})", messages::PROFILE_NOT_CHECKABLE},
        {"null", messages::PROFILE_NOT_CHECKABLE},
        {R"(["vless"])", messages::PROFILE_NOT_CHECKABLE},
        {R"("hysteria2")", messages::PROFILE_NOT_CHECKABLE},
        // A VLESS server that xray cannot carry: the conversion's own message.
        {R"({"type":"vless","tls":{"enabled":false}})", transport::messages::NEEDS_OTHER_CORE},
        {R"({"type":"vless","server":"h","uuid":"u","tls":{"enabled":true,"server_name":"h",)"
         R"("utls":{"fingerprint":"chrome"}}})",
         transport::messages::VLESS_NEEDS_REALITY},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(profile_of(json::Value::parse(c.outbound)), c.message) << c.outbound;
    }
}

// Two probes of one server must be equal once port and password are swapped in, so nothing else in
// the config may depend on those two arguments.
TEST(ProbeProfile, TwoChecksOfOneServerDifferOnlyInPortAndPassword) {
    const std::string other_password = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    for (const std::string& stored : {REALITY_TCP, HYSTERIA2}) {
        const json::Value outbound = json::Value::parse(stored);
        const auto first = probe_profile(outbound, 20808, PASSWORD);
        // 65535 is the largest value a uint16_t port can hold, so the top of the range is covered.
        const auto second = probe_profile(outbound, 65535, other_password);
        ASSERT_TRUE(first.has_value() && second.has_value());
        json::Value expected = first->config;
        if (first->core == ProbeCore::xray) {
            // The xray inbound keys its port as port and its password as pass, while the sing-box
            // branch below uses listen_port and password.
            expected["inbounds"][0]["port"] = 65535u;
            expected["inbounds"][0]["settings"]["accounts"][0]["pass"] = other_password;
            // The port must be stored as an unsigned JSON number, like the 65535u put into
            // expected, or the whole-config comparison could differ in number kind.
            EXPECT_TRUE(second->config["inbounds"][0]["port"].is_number_unsigned());
        } else {
            expected["inbounds"][0]["listen_port"] = 65535u;
            expected["inbounds"][0]["users"][0]["password"] = other_password;
            EXPECT_TRUE(second->config["inbounds"][0]["listen_port"].is_number_unsigned());
        }
        // Whole-config equality proves that nothing besides these two fields changed between the
        // probes.
        EXPECT_EQ(second->config, expected);
    }
}

// Line feed, carriage return and U+2028 in the password, plus an unknown nested key holding a line
// feed, must all still come out on one line.
TEST(ProbeProfile, IsOneLineWhateverTheServerHolds) {
    json::Value outbound = json::Value::parse(HYSTERIA2);
    outbound["password"] = "line\nbreak\r\u2028";
    outbound["note"] = {{"deep", {{"text", "a\nb"}}}};
    const std::string profile = profile_of(outbound);
    EXPECT_TRUE(profile.starts_with("sing-box "));
    EXPECT_EQ(profile.find('\n'), std::string::npos);
    EXPECT_EQ(profile.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace tovrin::node_checks
