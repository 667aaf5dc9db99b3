/*
 * Tests the tunnel configuration document the Windows controller writes for the sing-box core.
 * Inputs and expected documents come from one golden fixture file, parsed once. build repeats the
 * connect sequence: apply_connection_mode turns an outbound, a mode and an optional application
 * list into a whole document. For xhttp servers, add_xhttp_adapter_rule then adds a rule sending
 * TCP to the bridge's server direct. Later tests pin the patch and rule-removal helpers on
 * malformed input, and the last one runs both cores' own configuration checks on the written
 * documents.
 */
#include "controller/windows/tun_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller/messages.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_layout.hpp"
#include "transport/xray_outbound.hpp"

namespace tovrin::controller {
namespace {

// The fixtures macro must expand to a string literal, since it is joined to "/configs" by literal
// concatenation.
const std::string FIXTURES = TOVRIN_FIXTURES_DIR "/configs";

// The golden documents and the inputs they were written for.
const json::Value& golden() {
    // A function-local static, so the fixture is read and parsed on first use and every later call
    // returns the same value.
    static const json::Value value =
        json::Value::parse(test_support::read_bytes(FIXTURES + "/tun_documents.json"));
    return value;
}

const json::Value& input(const std::string& name) {
    return golden()["inputs"][name];
}

std::vector<std::string> applications() {
    return input("applications").get<std::vector<std::string>>();
}

std::string own_executable() {
    return input("own_executable").get<std::string>();
}

// The whole document for a mode and a server kind, built as the connect sequence builds it.
Result<json::Value> build(const std::string& mode, const std::string& server) {
    const bool xhttp = server == "xhttp";
    // For xhttp the outbound is the fixture's bridge_outbound and the xray path is passed on.
    // Other kinds use the outbound named after the kind, with no path.
    const json::Value& outbound = input(xhttp ? "bridge_outbound" : server);
    std::optional<std::vector<std::string>> list;
    // System mode gets nullopt and the other modes get the fixture's list. nullopt is not the same
    // as an empty list, which still keeps an empty rule (see
    // AnEmptyListKeepsAnEmptyApplicationRule).
    if (mode != "system") {
        list = applications();
    }
    const std::string xray_path = input("xray_path").get<std::string>();
    auto config =
        apply_connection_mode(outbound, mode, std::move(list), own_executable(),
                              xhttp ? std::optional<std::string_view>(xray_path) : std::nullopt);
    // The adapter rule goes in only after the mode is applied, and its failure replaces the whole
    // result.
    if (config && xhttp) {
        if (auto added = add_xhttp_adapter_rule(*config, input("bridge_config")); !added) {
            return std::unexpected(added.error());
        }
    }
    return config;
}

// Success maps to the empty string, so expectations compare against either a message or "".
std::string message_of(const Result<>& result) {
    return result ? std::string() : result.error().message;
}

TEST(SecureDns, TheResolverIsCompiledIn) {
    EXPECT_EQ(SECURE_DNS_ADDRESS, "1.1.1.1");
    EXPECT_EQ(SECURE_DNS_TLS_NAME, "cloudflare-dns.com");
}

// Nine combinations, each compared with documents["mode/server"]. On a mismatch the pretty dump is
// printed for diffing.
TEST(TunConfig, EachModeAndServerKindGivesItsGoldenDocument) {
    for (const std::string mode : {"system", "selected", "bypass"}) {
        for (const std::string server : {"reality", "xhttp", "hysteria2"}) {
            const std::string name = std::string(mode).append("/").append(server);
            const auto config = build(mode, server);
            ASSERT_TRUE(config.has_value()) << name << ": " << config.error().message;
            EXPECT_EQ(*config, golden()["documents"][name]) << name << "\n" << config->dump(2);
            // Every port the program writes is an unsigned JSON number.
            EXPECT_TRUE((*config)["dns"]["servers"][1]["server_port"].is_number_unsigned());
            if (server == "xhttp") {
                // In xhttp documents the adapter rule is rules[0], so this is its port.
                EXPECT_TRUE((*config)["route"]["rules"][0]["port"][0].is_number_unsigned());
            }
        }
    }
}

TEST(TunConfig, IsWrittenInThePrettyFormByteForByte) {
    const auto config = build("bypass", "xhttp");
    ASSERT_TRUE(config.has_value()) << config.error().message;
    // dump(2) plus a trailing newline must equal the stored file byte for byte, so indentation and
    // number forms are checked as well as content.
    EXPECT_EQ(config->dump(2) + "\n",
              test_support::read_bytes(FIXTURES + "/windows-vpn.bypass-xhttp.json"));
}

TEST(TunConfig, TheSameInputsGiveTheSameDocument) {
    // Whole Results are compared, so two builds in one run must agree in value or in error.
    EXPECT_EQ(build("bypass", "xhttp"), build("bypass", "xhttp"));
    EXPECT_EQ(build("selected", "reality"), build("selected", "reality"));
}

TEST(TunConfig, TheProxyOutboundGetsTheBootstrapResolverInPlaceOfItsOwn) {
    json::Value outbound = input("hysteria2");
    outbound["domain_resolver"] = {{"server", "elsewhere"}, {"strategy", "ipv6_only"}};
    outbound["extra_member"] = {1, 2};
    const auto config =
        apply_connection_mode(outbound, "system", std::nullopt, own_executable(), std::nullopt);
    ASSERT_TRUE(config.has_value());
    json::Value expected = outbound;
    // Only domain_resolver is replaced, with server bootstrap and prefer_ipv4. Unknown members
    // pass through, and the proxy ends up as outbounds[0].
    expected["domain_resolver"] = {{"server", "bootstrap"}, {"strategy", "prefer_ipv4"}};
    EXPECT_EQ((*config)["outbounds"][0], expected);
}

TEST(TunConfig, BypassRemovesTheOwnExecutableIgnoringOnlyAsciiCase) {
    struct Case {
        std::vector<std::string> list;
        std::string own;
        std::string kept;  // process_name of the application rule, compact
    };
    // In bypass, rules[2] sends the listed applications direct after removing every entry equal to
    // the own executable ignoring ASCII case. rules[3] then sends the own executable through
    // selected-app-vpn, giving four rules. A mere prefix such as "a.ex" removes nothing.
    const Case cases[] = {
        {{"chrome.exe", "QuelmoraVPN-Desktop.EXE"}, "quelmoravpn-desktop.exe", R"(["chrome.exe"])"},
        // É (U+00C9) and é (U+00E9) differ outside ASCII: the entry stays.
        {{"\xC3\x89t\xC3\xA9.exe"}, "\xC3\xA9t\xC3\xA9.exe", R"(["Été.exe"])"},
        {{"quelmoravpn-desktop.exe"}, "quelmoravpn-desktop.exe", "[]"},
        {{"a.exe", "a.exe", "b.exe"}, "a.exe", R"(["b.exe"])"},
        {{"a.exe"}, "a.ex", R"(["a.exe"])"},
    };
    for (const Case& c : cases) {
        const auto config =
            apply_connection_mode(input("reality"), "bypass", c.list, c.own, std::nullopt);
        ASSERT_TRUE(config.has_value());
        const json::Value& rules = (*config)["route"]["rules"];
        ASSERT_EQ(rules.size(), 4u);
        EXPECT_EQ(json::to_text(rules[2]["process_name"]), c.kept) << c.own;
        EXPECT_EQ(rules[2]["outbound"], "direct");
        EXPECT_EQ(rules[3], json::Value::parse(R"({"action":"route","outbound":"selected-app-vpn",)"
                                               R"("process_name":[")" +
                                               c.own + R"("]})"));
    }
}

TEST(TunConfig, AModeOtherThanBypassWithAListRoutesLikeSelected) {
    const auto selected = apply_connection_mode(input("reality"), "selected", applications(),
                                                own_executable(), std::nullopt);
    // Only the exact string "bypass" selects bypass; "Bypass" with a list routes the same way as
    // selected.
    const auto other = apply_connection_mode(input("reality"), "Bypass", applications(),
                                             own_executable(), std::nullopt);
    ASSERT_TRUE(selected.has_value() && other.has_value());
    EXPECT_EQ(*other, *selected);
}

TEST(TunConfig, ANonObjectOutboundIsPutInUnchanged) {
    // Only an object has its resolver replaced; null, an array, a string and a number go into
    // outbounds[0] as parsed.
    for (const char* text : {"null", "[1]", R"("vless")", "7"}) {
        const json::Value outbound = json::Value::parse(text);
        const auto config =
            apply_connection_mode(outbound, "system", std::nullopt, own_executable(), std::nullopt);
        ASSERT_TRUE(config.has_value()) << text;
        EXPECT_EQ((*config)["outbounds"][0], outbound) << text;
    }
}

TEST(XhttpAdapterRule, NeedsTheServersIpv4AddressAndAPort) {
    using namespace messages;
    struct Case {
        std::string patch;    // merge patch on the bridge's xray outbound settings
        std::string outcome;  // the rule as compact text, or the message
    };
    const auto rule = [](const std::string& cidr, const std::string& port) {
        return R"({"action":"route","ip_cidr":[")" + cidr +
               R"("],"network":"tcp",)"
               R"("outbound":"direct","port":[)" +
               port + "]}";
    };
    // The port must be an integer from 1 to 65535, so 443.0 and "443" are refused. The address
    // must be dotted IPv4 with four parts and no leading zeros; IPv6, mapped, bracketed, host
    // names and plain numbers are refused.
    const Case cases[] = {
        {"{}", rule("203.0.113.7/32", "443")},
        {R"({"port":65535})", rule("203.0.113.7/32", "65535")},
        {R"({"port":1})", rule("203.0.113.7/32", "1")},
        {R"({"port":0})", std::string(BAD_XHTTP_ADAPTER_PORT)},
        {R"({"port":65536})", std::string(BAD_XHTTP_ADAPTER_PORT)},
        {R"({"port":-443})", std::string(BAD_XHTTP_ADAPTER_PORT)},
        {R"({"port":443.0})", std::string(BAD_XHTTP_ADAPTER_PORT)},
        {R"({"port":"443"})", std::string(BAD_XHTTP_ADAPTER_PORT)},
        {R"({"port":null})", std::string(BAD_XHTTP_ADAPTER_PORT)},
        {R"({"address":"2001:db8::7"})", std::string(NO_XHTTP_ADAPTER_IPV4)},
        {R"({"address":"::ffff:203.0.113.7"})", std::string(NO_XHTTP_ADAPTER_IPV4)},
        {R"({"address":"[2001:db8::7]"})", std::string(NO_XHTTP_ADAPTER_IPV4)},
        {R"({"address":"vpn.example.com"})", std::string(NO_XHTTP_ADAPTER_IPV4)},
        {R"({"address":"203.0.113.07"})", std::string(NO_XHTTP_ADAPTER_IPV4)},
        {R"({"address":"203.0.113"})", std::string(NO_XHTTP_ADAPTER_IPV4)},
        {R"({"address":3405803783})", std::string(NO_XHTTP_ADAPTER_IPV4)},
        {R"({"address":null})", std::string(NO_XHTTP_ADAPTER_IPV4)},
        // The address is looked at first.
        {R"({"address":"2001:db8::7","port":0})", std::string(NO_XHTTP_ADAPTER_IPV4)},
    };
    for (const Case& c : cases) {
        json::Value bridge = input("bridge_config");
        // A JSON merge patch removes a member set to null, so the null cases test a missing port
        // or address, not a null value.
        bridge["outbounds"][0]["settings"].merge_patch(json::Value::parse(c.patch));
        auto config = apply_connection_mode(input("bridge_outbound"), "system", std::nullopt,
                                            own_executable(), std::nullopt);
        ASSERT_TRUE(config.has_value());
        // This copy lets the refusal branch prove that a refused rule leaves the document
        // untouched.
        const json::Value before = *config;
        const auto added = add_xhttp_adapter_rule(*config, bridge);
        if (added) {
            EXPECT_EQ(json::to_text((*config)["route"]["rules"][0]), c.outcome) << c.patch;
            // The rule is inserted at the front, with every earlier rule kept.
            EXPECT_EQ((*config)["route"]["rules"].size(), before["route"]["rules"].size() + 1);
        } else {
            EXPECT_EQ(added.error().message, c.outcome) << c.patch;
            EXPECT_EQ(*config, before) << "a refused rule changes nothing";
        }
    }

    // A bridge configuration without the outbound, and a document without rules.
    json::Value config = build("system", "reality").value();
    // An empty bridge configuration has no outbound and so no address.
    EXPECT_EQ(message_of(add_xhttp_adapter_rule(config, json::Value::object())),
              NO_XHTTP_ADAPTER_IPV4);
    // With the rules removed, both the adapter rule and add_direct_process_rule give
    // NO_ROUTING_RULES.
    config["route"].erase("rules");
    EXPECT_EQ(message_of(add_xhttp_adapter_rule(config, input("bridge_config"))), NO_ROUTING_RULES);
    EXPECT_EQ(message_of(add_direct_process_rule(config, "C:\\xray.exe")), NO_ROUTING_RULES);
}

TEST(TunConfigPatches, EachStepChecksThePartItChanges) {
    using namespace messages;
    const json::Value base = build_tun_config(input("reality"));
    struct Case {
        const char* what;
        std::string patch;  // merge patch on the base document
        std::string_view defaults;
        std::string_view detour;
    };
    // apply_tun_defaults needs inbounds to be a non-empty array holding an object, and dns to be
    // an object. set_secure_dns_detour needs dns.servers to be an array containing the secure tag,
    // both when setting and when removing the detour. An object dns without servers passes the
    // defaults step.
    const Case cases[] = {
        {"complete", "{}", "", ""},
        {"no inbounds", R"({"inbounds":null})", NO_TUN_INBOUND, ""},
        {"inbound not an object", R"({"inbounds":["tun"]})", NO_TUN_INBOUND, ""},
        {"empty inbounds", R"({"inbounds":[]})", NO_TUN_INBOUND, ""},
        {"no dns", R"({"dns":null})", NO_DNS, NO_DNS_SERVERS},
        {"dns not an object", R"({"dns":[1]})", NO_DNS, NO_DNS_SERVERS},
        {"no dns servers", R"({"dns":{"servers":null}})", "", NO_DNS_SERVERS},
        {"dns servers not an array", R"({"dns":{"servers":{}}})", "", NO_DNS_SERVERS},
        {"no secure server", R"({"dns":{"servers":[{"tag":"bootstrap"},{"tag":"other"}]}})", "",
         NO_SECURE_DNS},
    };
    for (const Case& c : cases) {
        json::Value document = base;
        document.merge_patch(json::Value::parse(c.patch));
        json::Value defaults = document;
        EXPECT_EQ(message_of(apply_tun_defaults(defaults)), c.defaults) << c.what;
        json::Value detour = document;
        EXPECT_EQ(message_of(set_secure_dns_detour(detour, "selected-app-vpn")), c.detour)
            << c.what;
        json::Value removed = document;
        EXPECT_EQ(message_of(set_secure_dns_detour(removed, std::nullopt)), c.detour) << c.what;
    }

    // The first server tagged as the secure one gets the detour, or loses it.
    json::Value document = base;
    document["dns"]["servers"] = json::Value::parse(
        R"([{"tag":"secure-vpn-dns","detour":"x"},{"tag":"secure-vpn-dns","detour":"y"}])");
    ASSERT_TRUE(set_secure_dns_detour(document, std::nullopt));
    // Only the first tagged server loses its detour and the second keeps "y". The expected text
    // puts detour before tag, so to_text does not keep the input's key order.
    EXPECT_EQ(json::to_text(document["dns"]["servers"]),
              R"([{"tag":"secure-vpn-dns"},{"detour":"y","tag":"secure-vpn-dns"}])");
    ASSERT_TRUE(set_secure_dns_detour(document, "selected-app-vpn"));
    EXPECT_EQ(document["dns"]["servers"][0]["detour"], "selected-app-vpn");
}

TEST(RuleHelpers, RemoveOnlyWhatTheyName) {
    // Only objects whose outbound is exactly the string selected-app-vpn are dropped, extra
    // members or not; a bare string or an array outbound stays.
    json::Value rules = json::Value::parse(
        R"([{"outbound":"selected-app-vpn","a":1},{"outbound":"direct"},"selected-app-vpn",)"
        R"({"outbound":["selected-app-vpn"]},{"outbound":"selected-app-vpn"},{"b":2}])");
    remove_selected_app_rules(rules);
    EXPECT_EQ(json::to_text(rules),
              R"([{"outbound":"direct"},"selected-app-vpn",{"outbound":["selected-app-vpn"]},)"
              R"({"b":2}])");

    json::Value names = json::Value::parse(
        R"(["Chrome.EXE","chrome.exe ",7,null,["chrome.exe"],"chrome.exe","CHROME.exe","x"])");
    // Strings equal to the name ignoring ASCII case go. A trailing-space variant, non-strings and
    // nested arrays stay.
    remove_named_entries(names, "chrome.exe");
    EXPECT_EQ(json::to_text(names), R"(["chrome.exe ",7,null,["chrome.exe"],"x"])");
    // A non-string always differs, even when its text matches the name.
    EXPECT_TRUE(differs_from_name(json::Value(7), "7"));
    EXPECT_FALSE(differs_from_name(json::Value("A.EXE"), "a.exe"));
}

TEST(TunConfig, AnEmptyListKeepsAnEmptyApplicationRule) {
    const auto empty_list = apply_connection_mode(
        input("reality"), "selected", std::vector<std::string>{}, own_executable(), std::nullopt);
    ASSERT_TRUE(empty_list.has_value());
    // An empty list, unlike nullopt, still produces the application rule at rules[2] with an empty
    // process_name array.
    EXPECT_EQ(json::to_text((*empty_list)["route"]["rules"][2]),
              R"({"action":"route","outbound":"selected-app-vpn","process_name":[]})");
}

// The documents as written to the runtime directory pass the cores' own checks.
TEST(CoreConfigs, PassTheCoresChecks) {
    const test_support::WindowsLayout layout;
    // Runs a core to completion with both streams captured and returns its exit code. A core that
    // cannot be started gives 1000, which never equals the expected 0.
    const auto run = [](const std::filesystem::path& core, std::vector<std::string> arguments) {
        platform::Command command;
        command.program = core;
        command.arguments = std::move(arguments);
        command.output = platform::Stdio::pipe;
        command.error = platform::Stdio::pipe;
        auto finished = platform::run_to_end(command);
        return finished ? finished->exit_code : 1000u;
    };

    const json::Value stored =
        json::Value::parse(R"({"type":"vless","tag":"selected-app-vpn","server":"203.0.113.7",)"
                           R"("server_port":443,"uuid":"7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13",)"
                           R"("tls":{"enabled":true,"server_name":"www.example.com","utls":)"
                           R"({"enabled":true,"fingerprint":"chrome"},"reality":{"enabled":)"
                           R"(true,"public_key":"PbK3y","short_id":""}},"transport":{"type":)"
                           R"("xhttp","path":"/","host":"","mode":"auto","extra":{}}})");
    // A stored outbound (vless, reality, xhttp transport) becomes the bridge core's configuration,
    // which xray then checks with run -test.
    const auto bridge = transport::build_xray_bridge(stored);
    ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
    const std::filesystem::path bridge_file = layout.root() / "windows-xray-bridge.json";
    test_support::write_bytes(bridge_file, json::to_text(bridge->config));
    EXPECT_EQ(run(layout.windows_resources() / "xray.exe", {"run", "-test", "-c", bridge_file}),
              0u);

    // Each of the nine documents is written to the same file in the pretty form with a trailing
    // newline and checked in turn by sing-box.
    for (const std::string mode : {"system", "selected", "bypass"}) {
        for (const std::string server : {"reality", "xhttp", "hysteria2"}) {
            const auto config = build(mode, server);
            ASSERT_TRUE(config.has_value());
            const std::filesystem::path file = layout.root() / "windows-vpn.json";
            test_support::write_bytes(file, config->dump(2) + "\n");
            EXPECT_EQ(run(layout.windows_resources() / "sing-box.exe", {"check", "-c", file}), 0u)
                << mode << "/" << server;
        }
    }
}

}  // namespace
}  // namespace tovrin::controller
