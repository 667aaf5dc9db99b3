// The cores' configuration checks accept the client's documents exactly: every form the client
// writes passes, and each way a builder could get one wrong fails, named where it is wrong.
// Malformed input of any size ends a check or a run cleanly with code 1.

#include "core_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "loopback.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::standins::loopback {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Feeds the cores' configuration checks the fixture documents the client writes, each changed in
// one way. Each must be accepted, or refused with a message that begins with the JSON pointer of
// the fault and a colon. Kind picks which of the four checks a case runs, and erase and set edit a
// fixture copy by JSON pointer. A second test checks that accepted documents give plans carrying
// their ports and credentials. A third feeds malformed files and stdin to both executables' check
// and run commands, expecting exit 1, a stderr prefixed with the program name, and an end within
// five seconds.
enum class Kind { tun, bridge, sing_box_probe, xray_probe };

// Maps a Kind to its check. xray_probe breaks out of the switch to the last return, which also
// catches any value outside the enum, so every path returns a result.
Result<CorePlan> check(Kind kind, const Value& config) {
    switch (kind) {
        case Kind::tun:
            return check_tun_config(config);
        case Kind::bridge:
            return check_bridge_config(config);
        case Kind::sing_box_probe:
            return check_sing_box_probe(config);
        case Kind::xray_probe:
            break;
    }
    return check_xray_probe(config);
}

// Removes the member or element a JSON pointer names, splitting the pointer at its last slash.
// "/route/rules/2" resolves the parent "/route/rules" and, since that is an array, erases index 2,
// shifting later rules down. "/outbounds/0/flow" erases the key "flow" from an object. A one-level
// pointer such as "/dns" gives an empty parent pointer, which names the whole document.
void erase(Value& document, const std::string& pointer) {
    const auto slash = pointer.rfind('/');
    Value& parent = document[Value::json_pointer(pointer.substr(0, slash))];
    const std::string key = pointer.substr(slash + 1);
    if (parent.is_array()) {
        parent.erase(std::stoul(key));
    } else {
        parent.erase(key);
    }
}

const Value ADAPTER_RULE = Value::parse(
    R"({"action":"route","ip_cidr":["127.0.0.1/32"],"network":"tcp","outbound":"direct","port":[443]})");

TEST(CoreConfig, AcceptsWhatTheClientWritesAndNothingElse) {
    struct Case {
        const char* name;
        const char* fixture;
        Kind kind;
        // Edits the fresh fixture copy in place before the check runs.
        std::function<void(Value&)> change;
        const char* refused_at;  // nullptr: accepted
    };
    // Leaves the fixture as written, for the forms accepted unchanged.
    const auto as_is = [](Value&) {};
    // Accepted cases come first, then refusals grouped by document. refused_at is where the check
    // must report the fault, which is not always the member changed. A missing DNS detour or a
    // direct final route in system mode is reported at /route/final. An own executable left in the
    // bypass list is reported at the own-executable rule /route/rules/3.
    const Case cases[] = {
        // Each fixture, and the other forms the client writes.
        {"XHTTP, system", "xhttp-tun.json", Kind::tun, as_is, nullptr},
        {"Reality, selected", "reality-tun.json", Kind::tun, as_is, nullptr},
        {"Hysteria2, bypass", "hysteria2-tun.json", Kind::tun, as_is, nullptr},
        {"bridge", "xhttp-bridge.json", Kind::bridge, as_is, nullptr},
        {"VLESS probe", "vless-probe.json", Kind::xray_probe, as_is, nullptr},
        {"Hysteria2 probe", "hysteria2-probe.json", Kind::sing_box_probe, as_is, nullptr},
        {"XHTTP, selected", "xhttp-tun.json", Kind::tun,
         [](Value& c) {
             // Turns system mode into selected mode: no DNS detour, everything else direct, and a
             // rule sending a.exe to selected-app-vpn. The refusals below show that detour and
             // final route must agree, and each mismatch is reported at /route/final.
             erase(c, "/dns/servers/1/detour");
             set(c, "/route/final", "direct");
             c["route"]["rules"].push_back(Value::parse(
                 R"({"action":"route","outbound":"selected-app-vpn","process_name":["a.exe"]})"));
         },
         nullptr},
        {"Reality without flow, system", "reality-tun.json", Kind::tun,
         [](Value& c) {
             // The reverse for Reality, where flow is optional. Dropping the application rule at
             // /route/rules/2 and making selected-app-vpn both the final route and the DNS detour
             // gives the system form.
             erase(c, "/outbounds/0/flow");
             erase(c, "/route/rules/2");
             set(c, "/route/final", "selected-app-vpn");
             set(c, "/dns/servers/1/detour", "selected-app-vpn");
         },
         nullptr},
        {"bypass of the own executable only", "hysteria2-tun.json", Kind::tun,
         [](Value& c) { set(c, "/route/rules/2/process_name", Value::array()); }, nullptr},
        {"bridge with absent XHTTP members and no ALPN", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) {
             // XHTTP host, mode and path written as null count as absent, and an empty flow counts
             // as none. The TLS settings may also lack an ALPN list.
             const std::string xhttp = "/outbounds/0/streamSettings/xhttpSettings";
             set(c, xhttp, Value::parse(R"({"host":null,"mode":null,"path":null})"));
             erase(c, "/outbounds/0/streamSettings/tlsSettings/alpn");
             set(c, "/outbounds/0/settings/flow", "");
         },
         nullptr},
        {"probe of an XHTTP server by host name", "vless-probe.json", Kind::xray_probe,
         [](Value& c) {
             // Puts the bridge's XHTTP outbound into the probe and points it at a host name. The
             // probe accepts a host name, while the bridge case below refuses the same address at
             // /outbounds/0/settings/address.
             c["outbounds"][0] = fixture("xhttp-bridge.json")["outbounds"][0];
             set(c, "/outbounds/0/settings/address", "vpn.example.com");
         },
         nullptr},
        {"Hysteria2 probe with obfuscation", "hysteria2-probe.json", Kind::sing_box_probe,
         [](Value& c) {
             set(c, "/outbounds/0/obfs", Value::parse(R"({"password":"o","type":"salamander"})"));
         },
         nullptr},

        // The tunnel's configuration.
        {"bridge without its adapter rule", "xhttp-tun.json", Kind::tun,
         [](Value& c) { erase(c, "/route/rules/0"); }, "/route/rules/0"},
        {"adapter rule for an IPv6 address", "xhttp-tun.json", Kind::tun,
         [](Value& c) { set(c, "/route/rules/0/ip_cidr/0", "::1/32"); },
         "/route/rules/0/ip_cidr/0"},
        {"port as text", "xhttp-tun.json", Kind::tun,
         [](Value& c) { set(c, "/outbounds/0/server_port", "10002"); }, "/outbounds/0/server_port"},
        {"system without the DNS detour", "xhttp-tun.json", Kind::tun,
         [](Value& c) { erase(c, "/dns/servers/1/detour"); }, "/route/final"},
        {"system routed direct", "xhttp-tun.json", Kind::tun,
         [](Value& c) { set(c, "/route/final", "direct"); }, "/route/final"},
        {"a member too many", "xhttp-tun.json", Kind::tun,
         [](Value& c) { set(c, "/inbounds/0/sniff", true); }, "/inbounds/0"},
        {"another interface", "xhttp-tun.json", Kind::tun,
         [](Value& c) { set(c, "/inbounds/0/interface_name", "tun0"); },
         "/inbounds/0/interface_name"},
        {"bridge password not a fresh UUID", "xhttp-tun.json", Kind::tun,
         [](Value& c) { set(c, "/outbounds/0/password", "secret"); }, "/outbounds/0/password"},
        {"no bootstrap resolver", "xhttp-tun.json", Kind::tun,
         [](Value& c) { erase(c, "/outbounds/0/domain_resolver"); }, "/outbounds/0"},
        {"selected with the DNS detour", "reality-tun.json", Kind::tun,
         [](Value& c) { set(c, "/dns/servers/1/detour", "selected-app-vpn"); }, "/route/final"},
        {"selected applications routed direct", "reality-tun.json", Kind::tun,
         [](Value& c) { set(c, "/route/rules/2/outbound", "direct"); }, "/route/rules/2/outbound"},
        {"an application twice", "reality-tun.json", Kind::tun,
         [](Value& c) { set(c, "/route/rules/2/process_name/1", "CHROME.EXE"); },
         "/route/rules/2/process_name/1"},
        {"XHTTP server without the bridge", "reality-tun.json", Kind::tun,
         [](Value& c) {
             set(c, "/outbounds/0/transport",
                 Value::parse(R"({"extra":{},"host":"","mode":"auto","path":"/","type":"xhttp"})"));
         },
         "/outbounds/0"},
        {"VLESS without Reality", "reality-tun.json", Kind::tun,
         [](Value& c) { erase(c, "/outbounds/0/tls/reality"); }, "/outbounds/0/tls"},
        {"user id not a UUID", "reality-tun.json", Kind::tun,
         [](Value& c) { set(c, "/outbounds/0/uuid", "not-a-uuid"); }, "/outbounds/0/uuid"},
        {"unknown flow", "reality-tun.json", Kind::tun,
         [](Value& c) { set(c, "/outbounds/0/flow", "xtls-rprx-direct"); }, "/outbounds/0/flow"},
        {"bridge rules without a bridge", "reality-tun.json", Kind::tun,
         [](Value& c) {
             // Inserting at the front shifts every existing rule up by one, so the refusal names
             // the inserted rule at /route/rules/0.
             auto& rules = c["route"]["rules"];
             rules.insert(rules.begin(), ADAPTER_RULE);
         },
         "/route/rules/0"},
        {"bypass without the own-executable rule", "hysteria2-tun.json", Kind::tun,
         [](Value& c) { erase(c, "/route/rules/3"); }, "/route/rules/2/outbound"},
        {"own executable left in the bypass list", "hysteria2-tun.json", Kind::tun,
         [](Value& c) { set(c, "/route/rules/2/process_name/0", "QuelmoraVPN-Desktop.exe"); },
         "/route/rules/3/process_name/0"},
        {"Hysteria2 without TLS", "hysteria2-tun.json", Kind::tun,
         [](Value& c) { set(c, "/outbounds/0/tls/enabled", false); }, "/outbounds/0/tls/enabled"},
        {"Hysteria2 obfuscation without password", "hysteria2-tun.json", Kind::tun,
         [](Value& c) { erase(c, "/outbounds/0/obfs/password"); }, "/outbounds/0/obfs"},

        // The bridge.
        {"bridge user", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) { set(c, "/inbounds/0/settings/accounts/0/user", "admin"); },
         "/inbounds/0/settings/accounts/0/user"},
        {"bridge open to the network", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) { set(c, "/inbounds/0/listen", "0.0.0.0"); }, "/inbounds/0/listen"},
        {"bridge for a server not on XHTTP", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) { set(c, "/outbounds/0/streamSettings/network", "raw"); },
         "/outbounds/0/streamSettings/network"},
        {"bridge to an unresolved host name", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) { set(c, "/outbounds/0/settings/address", "vpn.example.com"); },
         "/outbounds/0/settings/address"},
        {"certificate not verified", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) { set(c, "/outbounds/0/streamSettings/tlsSettings/allowInsecure", true); },
         "/outbounds/0/streamSettings/tlsSettings/allowInsecure"},
        {"XHTTP extra with an unknown key", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) { set(c, "/outbounds/0/streamSettings/xhttpSettings/extra/x", 1); },
         "/outbounds/0/streamSettings/xhttpSettings/extra"},
        {"XHTTP extra out of range", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) {
             set(c, "/outbounds/0/streamSettings/xhttpSettings/extra/scMaxBufferedPosts", 1025);
         },
         "/outbounds/0/streamSettings/xhttpSettings/extra/scMaxBufferedPosts"},
        {"flow on XHTTP", "xhttp-bridge.json", Kind::bridge,
         [](Value& c) { set(c, "/outbounds/0/settings/flow", "xtls-rprx-vision"); },
         "/outbounds/0/settings/flow"},

        // The probe profiles.
        {"probe inbound of another kind", "vless-probe.json", Kind::xray_probe,
         [](Value& c) { set(c, "/inbounds/0/protocol", "socks"); }, "/inbounds/0/protocol"},
        {"probe port as text", "vless-probe.json", Kind::xray_probe,
         [](Value& c) { set(c, "/inbounds/0/port", "10003"); }, "/inbounds/0/port"},
        {"two outbounds", "vless-probe.json", Kind::xray_probe,
         [](Value& c) { c["outbounds"].push_back(c["outbounds"][0]); }, "/outbounds"},
        {"probe password not a fresh UUID", "vless-probe.json", Kind::xray_probe,
         [](Value& c) { set(c, "/inbounds/0/settings/accounts/0/pass", "tovrin"); },
         "/inbounds/0/settings/accounts/0/pass"},
        {"sing-box outbound in the xray profile", "vless-probe.json", Kind::xray_probe,
         [](Value& c) { c["outbounds"][0] = fixture("hysteria2-probe.json")["outbounds"][0]; },
         "/outbounds/0"},
        {"VLESS in the sing-box profile", "hysteria2-probe.json", Kind::sing_box_probe,
         [](Value& c) {
             c["outbounds"][0] = fixture("reality-tun.json")["outbounds"][0];
             // The Reality fixture's outbound has a domain_resolver, a member the probe refuses at
             // /outbounds/0 (see the changed-outbound case). Removing it leaves the VLESS type as
             // the fault to report.
             erase(c, "/outbounds/0/domain_resolver");
         },
         "/outbounds/0/type"},
        {"probe sets the system proxy", "hysteria2-probe.json", Kind::sing_box_probe,
         [](Value& c) { set(c, "/inbounds/0/set_system_proxy", true); },
         "/inbounds/0/set_system_proxy"},
        {"probe outbound changed", "hysteria2-probe.json", Kind::sing_box_probe,
         [](Value& c) {
             set(c, "/outbounds/0/domain_resolver",
                 Value::parse(R"({"server":"bootstrap","strategy":"prefer_ipv4"})"));
         },
         "/outbounds/0"},
        {"probe routed direct", "hysteria2-probe.json", Kind::sing_box_probe,
         [](Value& c) { set(c, "/route/final", "direct"); }, "/route/final"},
        {"Hysteria2 password too long", "hysteria2-probe.json", Kind::sing_box_probe,
         [](Value& c) { set(c, "/outbounds/0/password", std::string(4097, 'p')); },
         "/outbounds/0/password"},
    };
    // Each case starts from a fresh parse of its fixture, so no change leaks into the next case.
    for (const Case& c : cases) {
        Value config = fixture(c.fixture);
        c.change(config);
        const auto result = check(c.kind, config);
        if (c.refused_at == nullptr) {
            // gtest evaluates the streamed message only when the expectation fails, so error() is
            // read only when there is an error.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
        } else {
            // Fatal because the next line reads error(). A wrongly accepted document ends the
            // test, and the cases after it are not run.
            ASSERT_FALSE(result.has_value()) << c.name;
            // The message must begin with the pointer and a colon, so a refusal at a deeper path
            // such as /route/final/x would not match "/route/final:".
            EXPECT_TRUE(result.error().message.starts_with(std::string(c.refused_at) + ":"))
                << c.name << ": " << result.error().message;
        }
    }
}

// The bridge plan listens as SOCKS on 10002 with the bridge account and reaches the VPN server
// with the credential below. The tunnel plan has no account and uses that same port and password
// as its SOCKS outbound, so the two documents fit together.
TEST(CoreConfig, APlanCarriesTheDocumentsCredentials) {
    const auto bridge = check_bridge_config(fixture("xhttp-bridge.json"));
    ASSERT_TRUE(bridge.has_value());
    EXPECT_EQ(bridge->inbound, CorePlan::Inbound::socks);
    EXPECT_EQ(bridge->port, 10002);
    EXPECT_EQ(bridge->account->password, BRIDGE_PASSWORD);
    const auto& server = std::get<VpnOutbound>(bridge->outbound);
    // The length is given so the literal is compared as exactly these 16 bytes.
    EXPECT_EQ(server.credential, std::string("\x8a\x3b\x0f\x0e\x5d\x2c\x4b\x7a\x9e\x1f\x6c\x4d\x2a"
                                             "\x8b\x0e\x13",
                                             16));

    const auto tun = check_tun_config(fixture("xhttp-tun.json"));
    ASSERT_TRUE(tun.has_value());
    EXPECT_EQ(tun->inbound, CorePlan::Inbound::tunnel);
    EXPECT_FALSE(tun->account.has_value());
    const auto& socks = std::get<SocksOutbound>(tun->outbound);
    EXPECT_EQ(socks.port, 10002);
    EXPECT_EQ(socks.password, BRIDGE_PASSWORD);

    // The probe plan listens on 10003 with the probe account and carries the Hysteria2 password as
    // its outbound credential.
    const auto probe = check_sing_box_probe(fixture("hysteria2-probe.json"));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->port, 10003);
    EXPECT_EQ(probe->account->password, PROBE_PASSWORD);
    EXPECT_EQ(std::get<VpnOutbound>(probe->outbound).credential, HYSTERIA2_PASSWORD);
}

TEST(CoreConfig, MalformedInputEndsEveryCommandCleanly) {
    test_support::WindowsLayout layout;
    const fs::path sing_box = layout.windows_resources() / "sing-box.exe";
    const fs::path xray = layout.windows_resources() / "xray.exe";
    // Covers empty and truncated text, a top-level null and array, and bytes that are not UTF-8.
    // It also covers 200,000 nested brackets, members of the wrong type, a document missing
    // required parts, a 2 MiB string, and a NUL byte inside a string. That last input is built
    // with its length, 11, because a C string would stop at the NUL.
    const std::string inputs[] = {
        "",
        "{",
        "null",
        "[]",
        "\xff\xfe{}",
        std::string(200'000, '['),
        R"({"inbounds":[1],"outbounds":{}})",
        R"({"inbounds":[{"type":"tun"}]})",
        "\"" + std::string(std::size_t{2} * 1024 * 1024, 'a') + "\"",
        std::string("{\"log\":\"\0\"}", 11),
    };
    const fs::path file = layout.root() / "config.json";
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        test_support::write_bytes(file, inputs[i]);
        struct Command {
            fs::path program;
            std::vector<std::string> arguments;
            bool from_stdin;
        };
        // Each core's check form (sing-box check, xray run -test), its run from the file, and its
        // run reading the document from stdin.
        const Command commands[] = {
            {sing_box, {"check", "-c", file.string()}, false},
            {xray, {"run", "-test", "-c", file.string()}, false},
            {sing_box, {"run", "-c", file.string()}, false},
            {xray, {"run", "-c", file.string()}, false},
            {sing_box, {"run", "-c", "stdin"}, true},
            {xray, {"run", "-config", "stdin:"}, true},
        };
        for (const Command& command : commands) {
            platform::Command run;
            run.program = command.program;
            run.arguments = command.arguments;
            // Only the stdin forms get a pipe, fed the input below; the others get empty input.
            run.input = command.from_stdin ? platform::Stdio::pipe : platform::Stdio::empty;
            run.output = platform::Stdio::pipe;
            run.error = platform::Stdio::pipe;
            const auto started = std::chrono::steady_clock::now();
            auto finished = platform::run_to_end(run, command.from_stdin ? inputs[i] : "");
            ASSERT_TRUE(finished.has_value());
            // Labels failures, for example "input 4: xray.exe run stdin:", from the program's file
            // name, first argument and last argument.
            const std::string what = "input " + std::to_string(i) + ": " +
                                     command.program.filename().string() + " " +
                                     command.arguments[0] + " " + command.arguments.back();
            EXPECT_EQ(finished->exit_code, 1u) << what << "\n" << finished->error;
            // stem drops the extension, so the expected prefix is "sing-box: " or "xray: ".
            EXPECT_TRUE(finished->error.starts_with(command.program.stem().string() + ": "))
                << what << "\n"
                << finished->error;
            // The five-second limit covers the deep nesting and the 2 MiB input too, so neither
            // may make a command crawl or hang.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << what;
        }
    }
}

}  // namespace
}  // namespace tovrin::standins::loopback
