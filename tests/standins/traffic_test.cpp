// Real bytes through the stand-in cores: the tunnel core, the XHTTP bridge and the probe cores
// carry a request to a local connectivity-check endpoint through the test VPN server, or fail
// as a wrong credential, a dead server or a target outside loopback must make them fail.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/numbers.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "loopback.hpp"
#include "net.hpp"
#include "support/https_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::standins::loopback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A well-formed user id that differs from VLESS_ID, so the test VPN server knows it as no user.
constexpr std::string_view OTHER_ID = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";

// Flags the failure to find a port, then hands back 0 so the test can go on and fail where the
// port is used.
std::uint16_t free_port() {
    auto port = net::free_loopback_port();
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
}

// An HTTPS connectivity-check endpoint with a certificate for localhost.
struct HttpsEndpoint {
    // The route is registered before `start`, so the first request already gets its 204. `fetch`
    // verifies the certificate against the test authority, so this endpoint needs a CONNECT
    // tunnel.
    HttpsEndpoint() {
        server.server().Get(
            "/generate_204",
            [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
        server.start();
    }
    std::string url() const { return server.url("/generate_204"); }
    test_support::HttpsServer server;
};

struct Configs {
    json::Value tun;
    // Cases without a bridge leave `bridge` null, and no adjustment of theirs touches it.
    json::Value bridge;  // null without a bridge
    std::uint16_t vpn_port = 0;
};

TEST(Traffic, TheTunnelCarriesARequestThroughTheVpnServer) {
    // For each case: the tunnel fixture, whether the XHTTP bridge sits between the tunnel core and
    // the VPN server, a change to the configurations, whether the target is the HTTPS endpoint,
    // and the status and refusal count expected.
    struct Case {
        const char* name;
        const char* tun;
        bool bridged;
        std::function<void(Configs&)> adjust;
        bool https;
        long status;
        std::size_t refused;  // by the test VPN server
    };
    const auto none = [](Configs&) {};
    // A wrong bridge password is stopped at the bridge, so the VPN server refuses nothing (0). A
    // wrong user id or Hysteria2 password reaches the server and is refused once (1). A dead
    // server is a free port with nobody listening, so nothing is counted.
    const Case cases[] = {
        {"XHTTP through the bridge", "xhttp-tun.json", true, none, false, 204, 0},
        {"XHTTP through the bridge, HTTPS", "xhttp-tun.json", true, none, true, 204, 0},
        {"Reality", "reality-tun.json", false, none, false, 204, 0},
        {"Hysteria2, HTTPS", "hysteria2-tun.json", false, none, true, 204, 0},
        {"XHTTP, wrong bridge password", "xhttp-tun.json", true,
         [](Configs& c) { set(c.tun, "/outbounds/0/password", std::string(PROBE_PASSWORD)); },
         false, 502, 0},
        {"XHTTP, wrong user id", "xhttp-tun.json", true,
         [](Configs& c) { set(c.bridge, "/outbounds/0/settings/id", std::string(OTHER_ID)); },
         false, 502, 1},
        {"XHTTP, dead server", "xhttp-tun.json", true,
         [](Configs& c) { set(c.bridge, "/outbounds/0/settings/port", free_port()); }, true, 502,
         0},
        {"Reality, wrong user id", "reality-tun.json", false,
         [](Configs& c) { set(c.tun, "/outbounds/0/uuid", std::string(OTHER_ID)); }, true, 502, 1},
        {"Reality, dead server", "reality-tun.json", false,
         [](Configs& c) { set(c.tun, "/outbounds/0/server_port", free_port()); }, false, 502, 0},
        {"Hysteria2, wrong password", "hysteria2-tun.json", false,
         [](Configs& c) { set(c.tun, "/outbounds/0/password", "hy2 secret:with@sign"); }, false,
         502, 1},
        {"Hysteria2, dead server", "hysteria2-tun.json", false,
         [](Configs& c) { set(c.tun, "/outbounds/0/server_port", free_port()); }, true, 502, 0},
    };
    // One HTTPS endpoint serves every case. The plain endpoint and the VPN server are rebuilt with
    // each case's World, so their counters start at zero for each case.
    HttpsEndpoint https;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        Configs configs{fixture(c.tun), json::Value(), world.vpn->port()};
        // Chains tunnel core, then bridge, then VPN server. The tunnel's outbound goes to the
        // bridge's new port and the bridge's outbound goes to the VPN server. The tunnel's first
        // route rule is pointed at the VPN server's port too, so it follows the freshly chosen
        // port.
        if (c.bridged) {
            const std::uint16_t bridge_port = free_port();
            configs.bridge = fixture("xhttp-bridge.json");
            set(configs.bridge, "/inbounds/0/port", bridge_port);
            set(configs.bridge, "/outbounds/0/settings/port", configs.vpn_port);
            set(configs.tun, "/outbounds/0/server_port", bridge_port);
            set(configs.tun, "/route/rules/0/port/0", configs.vpn_port);
        } else {
            set(configs.tun, "/outbounds/0/server_port", configs.vpn_port);
        }
        // Runs after the wiring, so a case's change, such as a dead server's port, replaces what
        // was just set.
        c.adjust(configs);

        // The bridge is started and confirmed before the tunnel core, so the tunnel's first
        // connection finds it listening.
        std::optional<Child> bridge;
        if (c.bridged) {
            bridge.emplace(
                world.xray(),
                std::vector<std::string>{"run", "-c", world.write("bridge.json", configs.bridge)},
                std::nullopt, true);
        }
        Child tunnel(world.sing_box(), {"run", "-c", world.write("windows-vpn.json", configs.tun)},
                     std::nullopt, true);
        // The tunnel core's proxy port is read from the record the running core leaves. The record
        // is absent once the core is gone, as the next test checks.
        const auto port = world.layout.tunnel_proxy_port();
        ASSERT_TRUE(port.has_value());

        // HTTPS targets go through a CONNECT tunnel. Plain ones use an ordinary proxy request. No
        // proxy credentials are given.
        const Fetched fetched = fetch(
            c.https ? https.url() : world.endpoint->url(),
            {"http://127.0.0.1:" + std::to_string(*port), std::nullopt, std::nullopt, c.https});
        EXPECT_EQ(fetched.status, c.status) << fetched.error;
        // The VPN server opens a tunnel only when the request succeeds.
        EXPECT_EQ(world.vpn->tunnels_opened(), c.status == 204 ? 1u : 0u);
        EXPECT_EQ(world.vpn->requests_refused(), c.refused);
        // Only plain requests go to `world.endpoint`. HTTPS ones reach the shared HttpsEndpoint,
        // whose hits are not counted here.
        if (!c.https) {
            EXPECT_EQ(world.endpoint->hits(), c.status == 204 ? 1u : 0u);
        }
    }
}

TEST(Traffic, TheTunnelFileGoesWithTheTunnelCore) {
    World world;
    json::Value tun = fixture("reality-tun.json");
    set(tun, "/outbounds/0/server_port", world.vpn->port());
    {
        // The core lives only in this scope, and its destructor ends it.
        Child tunnel(world.sing_box(), {"run", "-c", world.write("windows-vpn.json", tun)},
                     std::nullopt, true);
        EXPECT_TRUE(world.layout.tunnel_proxy_port().has_value());
    }
    // Once the core has ended, its record is gone and the proxy port can no longer be found.
    EXPECT_FALSE(fs::exists(world.layout.windows_resources() / "sing-box.exe.tunnel.json"));
    EXPECT_FALSE(world.layout.tunnel_proxy_port().has_value());
}

// The probe cores ask for proxy credentials: user "tovrin" and PROBE_PASSWORD. A wrong or missing
// password is answered with 407 before anything reaches the VPN server.
TEST(Traffic, AProbeCoreServesItsProfileBehindItsPassword) {
    struct Case {
        const char* name;
        bool xray;
        std::function<void(json::Value&)> adjust;
        std::optional<std::string> password;  // the proxy password the client gives
        bool https;
        long status;
        std::size_t refused;
    };
    const auto none = [](json::Value&) {};
    const std::string right(PROBE_PASSWORD);
    const Case cases[] = {
        {"VLESS", true, none, right, false, 204, 0},
        {"Hysteria2, HTTPS", false, none, right, true, 204, 0},
        {"wrong proxy password, HTTPS", true, none, std::string(BRIDGE_PASSWORD), true, 407, 0},
        {"no proxy password", false, none, std::nullopt, false, 407, 0},
        {"VLESS, wrong user id", true,
         [](json::Value& p) { set(p, "/outbounds/0/settings/id", std::string(OTHER_ID)); }, right,
         true, 502, 1},
        {"Hysteria2, wrong password", false,
         [](json::Value& p) { set(p, "/outbounds/0/password", "wrong"); }, right, false, 502, 1},
        {"VLESS, dead server", true,
         [](json::Value& p) { set(p, "/outbounds/0/settings/port", free_port()); }, right, false,
         502, 0},
        {"Hysteria2, dead server", false,
         [](json::Value& p) { set(p, "/outbounds/0/server_port", free_port()); }, right, true, 502,
         0},
        // 0.0.0.0 would reach the local VPN server; it is not a loopback address.
        {"VLESS, server outside loopback", true,
         [](json::Value& p) { set(p, "/outbounds/0/settings/address", "0.0.0.0"); }, right, false,
         502, 0},
    };
    HttpsEndpoint https;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        // xray and sing-box name the listening port and the server port under different keys,
        // hence the paired pointers.
        json::Value profile = fixture(c.xray ? "vless-probe.json" : "hysteria2-probe.json");
        const std::uint16_t port = free_port();
        set(profile, c.xray ? "/inbounds/0/port" : "/inbounds/0/listen_port", port);
        set(profile, c.xray ? "/outbounds/0/settings/port" : "/outbounds/0/server_port",
            world.vpn->port());
        c.adjust(profile);
        // As the probe process starts it: the profile on standard input, which then ends.
        Child core(c.xray ? world.xray() : world.sing_box(),
                   c.xray ? std::vector<std::string>{"run", "-config", "stdin:"}
                          : std::vector<std::string>{"run", "-c", "stdin"},
                   json::to_text(profile));
        ASSERT_TRUE(port_opens(port));

        const Fetched fetched =
            fetch(c.https ? https.url() : world.endpoint->url(),
                  {"http://127.0.0.1:" + std::to_string(port), "tovrin", c.password, c.https});
        EXPECT_EQ(fetched.status, c.status) << fetched.error;
        EXPECT_EQ(world.vpn->tunnels_opened(), c.status == 204 ? 1u : 0u);
        EXPECT_EQ(world.vpn->requests_refused(), c.refused);
        // Whatever the case, a failed request does not end the core.
        EXPECT_TRUE(core.running());
    }
}

// Each of the three carriers, and the test VPN server itself, refuses targets that are not
// loopback addresses. The endpoint's and VPN server's counters at the end show that nothing got
// through.
TEST(Traffic, TargetsOutsideLoopbackAreRefused) {
    World world;
    HttpsEndpoint https;
    const std::string endpoint_port = std::to_string(world.endpoint->port());
    // 0.0.0.0 and [::] reach this machine's endpoint when connected to, so a stand-in that
    // forgot to refuse them would answer 204 here.
    const std::string by_any_v4 = "http://0.0.0.0:" + endpoint_port + "/generate_204";
    const std::string by_any_v6 = "http://[::]:" + endpoint_port + "/generate_204";

    json::Value profile = fixture("vless-probe.json");
    const std::uint16_t probe_port = free_port();
    set(profile, "/inbounds/0/port", probe_port);
    set(profile, "/outbounds/0/settings/port", world.vpn->port());
    Child probe(world.xray(), {"run", "-config", "stdin:"}, json::to_text(profile));
    ASSERT_TRUE(port_opens(probe_port));
    const Proxy probe_proxy{"http://127.0.0.1:" + std::to_string(probe_port), "tovrin",
                            std::string(PROBE_PASSWORD), false};
    EXPECT_EQ(fetch(by_any_v4, probe_proxy).status, 403);
    Proxy connect = probe_proxy;
    connect.tunnel = true;
    EXPECT_EQ(fetch(by_any_v6, connect).status, 403);

    json::Value bridge = fixture("xhttp-bridge.json");
    const std::uint16_t bridge_port = free_port();
    set(bridge, "/inbounds/0/port", bridge_port);
    set(bridge, "/outbounds/0/settings/port", world.vpn->port());
    // Unlike the traffic test, the tunnel's route rule is left as in the fixture, since only the
    // refusal matters here.
    json::Value tun = fixture("xhttp-tun.json");
    set(tun, "/outbounds/0/server_port", bridge_port);
    Child xray(world.xray(), {"run", "-c", world.write("bridge.json", bridge)}, std::nullopt, true);
    Child sing_box(world.sing_box(), {"run", "-c", world.write("windows-vpn.json", tun)},
                   std::nullopt, true);
    const auto tunnel_port = world.layout.tunnel_proxy_port();
    ASSERT_TRUE(tunnel_port.has_value());
    EXPECT_EQ(fetch(by_any_v4, {"http://127.0.0.1:" + std::to_string(*tunnel_port), std::nullopt,
                                std::nullopt, false})
                  .status,
              403);

    // The bridge, in SOCKS5 words: greeting, password, CONNECT 0.0.0.0 at the endpoint's port.
    std::string socks("\x05\x01\x02", 3);
    // The username/password sub-negotiation: "tovrin", then the bridge password. The byte before
    // the password is its length, so it must change along with BRIDGE_PASSWORD.
    socks += "\x01\x06tovrin\x24" + std::string(BRIDGE_PASSWORD);
    socks += std::string("\x05\x01\x00\x01\x00\x00\x00\x00", 8);
    // The endpoint's port, high byte first, as SOCKS5 wants it.
    socks += static_cast<char>(world.endpoint->port() >> 8);
    socks += static_cast<char>(world.endpoint->port() & 0xff);
    const std::string answer = converse(bridge_port, socks);
    ASSERT_GE(answer.size(), 6u);
    // The first four bytes are the chosen method and the password's acceptance. answer[5] is the
    // reply code of the CONNECT.
    EXPECT_EQ(answer.substr(0, 4), std::string("\x05\x02\x01\x00", 4));
    EXPECT_EQ(answer[5], '\x02') << "not allowed by the rule set";

    // The test VPN server itself.
    std::string id_bytes(16, '\0');
    // The VLESS id travels as the UUID's 16 raw bytes.
    const auto id = uuid::parse(VLESS_ID);
    std::copy(id->begin(), id->end(), id_bytes.begin());
    // Asked directly, the server names the refused target in its error line.
    EXPECT_EQ(converse(world.vpn->port(), vpn_request_line({VpnProtocol::vless, id_bytes, "0.0.0.0",
                                                            world.endpoint->port()})),
              "ERROR target not on loopback: 0.0.0.0\n");

    EXPECT_EQ(world.endpoint->hits(), 0u);
    EXPECT_EQ(world.vpn->tunnels_opened(), 0u);
}

// The ports tests hand to cores are taken below the system's range for outgoing connections,
// where no connection opened meanwhile, by any test, can take them first.
TEST(Traffic, AFreedPortLiesBelowThePortsOfOutgoingConnections) {
    // The first number in the file is the lowest port the system hands to outgoing connections,
    // and `stoul` stops after it.
    const std::string range = test_support::read_bytes("/proc/sys/net/ipv4/ip_local_port_range");
    const unsigned long lowest = std::stoul(range);
    // Each port must lie in [lowest/2, lowest). With a range starting at 32768 that is 16384 to
    // 32767. It must also still be bindable. The listener is dropped at the end of each round.
    for (int round = 0; round < 20; ++round) {
        const std::uint16_t port = free_port();
        EXPECT_LT(port, lowest);
        EXPECT_GE(port, lowest / 2);
        auto listener =
            net::Server::start(*net::loopback_address("127.0.0.1", port), [](net::Socket&) {});
        EXPECT_TRUE(listener.has_value()) << port;
    }
}

TEST(Traffic, TheVpnServerLetsInOnlyItsUsers) {
    World world;
    // The VLESS id as 16 raw bytes. The same bytes are also tried as a Hysteria2 password.
    std::string id_bytes(16, '\0');
    const auto id = uuid::parse(VLESS_ID);
    std::copy(id->begin(), id->end(), id_bytes.begin());
    const std::string get = "GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string answer_starts;
    };
    const std::uint16_t target = world.endpoint->port();
    // The two user lists are apart: the VLESS id is no Hysteria2 password. A target with nobody
    // listening is reported by its bracketed address and port.
    const Case cases[] = {
        {"VLESS user", vpn_request_line({VpnProtocol::vless, id_bytes, "127.0.0.1", target}) + get,
         "OK\nHTTP/1.1 204 No Content\r\n"},
        {"Hysteria2 password, localhost",
         vpn_request_line(
             {VpnProtocol::hysteria2, std::string(HYSTERIA2_PASSWORD), "localhost", target}) +
             get,
         "OK\nHTTP/1.1 204 No Content\r\n"},
        {"the user id as a Hysteria2 password",
         vpn_request_line({VpnProtocol::hysteria2, id_bytes, "127.0.0.1", target}),
         "ERROR wrong password\n"},
        {"unknown user",
         vpn_request_line({VpnProtocol::vless, std::string(16, 'x'), "127.0.0.1", target}),
         "ERROR unknown user id\n"},
        {"malformed", "TOVRIN-TEST-VPN/1 vless zz 127.0.0.1 80\n", "ERROR malformed request\n"},
        {"nobody listens", vpn_request_line({VpnProtocol::vless, id_bytes, "::1", free_port()}),
         "ERROR cannot reach [::1]:"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(converse(world.vpn->port(), c.request).starts_with(c.answer_starts)) << c.name;
    }
    // Two tunnels, the two successes. Four refusals: every error counts, the malformed request and
    // the unreachable target included.
    EXPECT_EQ(world.vpn->tunnels_opened(), 2u);
    EXPECT_EQ(world.vpn->requests_refused(), 4u);
}

TEST(Traffic, TheTestVpnServerProgramServesWhatItsConfigurationSays) {
    const fs::path program = test_support::WindowsLayout::standin_program("tovrin-test-vpn-server");
    platform::Command command;
    command.program = program;
    // "-" makes the program read its configuration from standard input.
    command.arguments = {"-"};
    command.input = platform::Stdio::pipe;
    command.output = platform::Stdio::pipe;
    auto server = platform::Process::start(command);
    ASSERT_TRUE(server.has_value());
    // A generate_204_port of 0 in the configuration. The ready line reports the port actually
    // bound.
    ASSERT_TRUE(server
                    ->write_input(R"({"vless":[")" + std::string(VLESS_ID) +
                                  R"("],"hysteria2":["pw"],"generate_204_port":0})")
                    .has_value());
    std::string said;
    // Reads until the ready line's newline. An empty chunk means the output ended first, and the
    // assertion stops the loop.
    while (!said.ends_with("\n")) {
        auto chunk = server->read_output();
        ASSERT_TRUE(chunk.has_value() && !chunk->empty()) << said;
        said += *chunk;
    }
    const auto ready = json::parse_strict(said);
    ASSERT_TRUE(ready.has_value()) << said;
    // The ready line carries the server's own process id.
    EXPECT_EQ(ready->value["pid"], server->id());
    const auto vpn_port = static_cast<std::uint16_t>(*json::as_unsigned(ready->value["port"]));
    const auto http_port =
        static_cast<std::uint16_t>(*json::as_unsigned(ready->value["generate_204_port"]));

    const std::string get = "GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_TRUE(converse(http_port, get).starts_with("HTTP/1.1 204 No Content\r\n"));
    // The endpoint answers 204 only at /generate_204, and 404 elsewhere.
    EXPECT_TRUE(converse(http_port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 "));
    EXPECT_TRUE(
        converse(vpn_port,
                 vpn_request_line({VpnProtocol::hysteria2, "pw", "127.0.0.1", http_port}) + get)
            .starts_with("OK\nHTTP/1.1 204 No Content\r\n"));
    EXPECT_EQ(converse(vpn_port,
                       vpn_request_line({VpnProtocol::hysteria2, "pv", "127.0.0.1", http_port})),
              "ERROR wrong password\n");
    // Asked to end, the server exits with 0.
    ASSERT_TRUE(server->terminate().has_value());
    EXPECT_EQ(server->wait(), 0u);

    // A configuration it cannot use.
    platform::Command bad = command;
    bad.error = platform::Stdio::pipe;
    // A bad user id, a port out of range, an unknown key and unparseable JSON all end in exit code
    // 2, with an error prefixed by the program's name.
    for (const char* config :
         {R"({"vless":["no"]})", R"({"port":70000})", R"({"users":[]})", "["}) {
        auto finished = platform::run_to_end(bad, config);
        ASSERT_TRUE(finished.has_value());
        EXPECT_EQ(finished->exit_code, 2u) << config;
        EXPECT_TRUE(finished->error.starts_with("tovrin-test-vpn-server: ")) << config;
    }
}

TEST(Traffic, ControlFilesGiveTheProbeCoreEachWayToFail) {
    World world;
    json::Value profile = fixture("vless-probe.json");
    set(profile, "/outbounds/0/settings/port", world.vpn->port());
    // Rewrites xray's control file, moves the profile to a new port and starts a core. The cores
    // are kept to the end of the test, so all of them run at once.
    auto start = [&](std::string_view control, std::uint16_t port) {
        world.layout.control(world.xray(), control);
        set(profile, "/inbounds/0/port", port);
        return std::make_unique<Child>(world.xray(),
                                       std::vector<std::string>{"run", "-config", "stdin:"},
                                       json::to_text(profile));
    };

    // Exits at once: the node check's core that does not start.
    auto exits = start(R"({"run_exit": 5})", free_port());
    // The exit code comes from the control file.
    EXPECT_EQ(exits->process().wait(), 5u);

    // Never listens: the port stays closed while the core runs.
    const std::uint16_t silent_port = free_port();
    auto silent = start(R"({"never_listen": true})", silent_port);
    // Within 1.5 s no listener appears, though the process keeps running.
    EXPECT_FALSE(port_opens(silent_port, 1500ms));
    EXPECT_TRUE(silent->running());

    // Hangs after connecting: the request is taken and never answered.
    const std::uint16_t hanging_port = free_port();
    auto hanging = start(R"({"hang_after_connect": true})", hanging_port);
    ASSERT_TRUE(port_opens(hanging_port));
    // Within 800 ms nothing comes back, and the core neither closes the connection nor reaches the
    // VPN server.
    EXPECT_EQ(converse(hanging_port, "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", 800ms), "");
    EXPECT_TRUE(hanging->running());
    EXPECT_EQ(world.vpn->tunnels_opened(), 0u);

    // Without a control file it serves.
    const std::uint16_t port = free_port();
    // An empty control object is as good as none.
    auto serving = start("{}", port);
    ASSERT_TRUE(port_opens(port));
    EXPECT_EQ(fetch(world.endpoint->url(), {"http://127.0.0.1:" + std::to_string(port), "tovrin",
                                            std::string(PROBE_PASSWORD), false})
                  .status,
              204);
}

TEST(Traffic, ACoreEndsWithTheProcessThatStartedIt) {
    World world;
    json::Value profile = fixture("hysteria2-probe.json");
    const std::uint16_t port = free_port();
    set(profile, "/inbounds/0/listen_port", port);
    // A shell stands for the probe process: it starts the core, says its id, and is killed.
    const std::string script = "'" + world.sing_box().string() +
                               "' run -c stdin >/dev/null <<'EOF' &\n" + json::to_text(profile) +
                               "\nEOF\necho $!\nwait\n";
    platform::Command command;
    command.program = "/bin/sh";
    command.arguments = {"-c", script};
    command.output = platform::Stdio::pipe;
    auto shell = platform::Process::start(command);
    ASSERT_TRUE(shell.has_value());
    // The first chunk read is taken to hold the whole id line.
    auto said = shell->read_output();
    ASSERT_TRUE(said.has_value());
    const auto core = parse_u32_decimal(text::trim_white_space(*said));
    ASSERT_TRUE(core.has_value()) << *said;
    // The core must be listening before the shell dies, so that its ending can only follow from
    // the shell's.
    ASSERT_TRUE(port_opens(port));
    // Killed, not asked to end, so the shell can pass nothing on to the core. The core must notice
    // by itself that its parent is gone.
    ASSERT_TRUE(shell->kill().has_value());
    (void)shell->wait();
    EXPECT_TRUE(test_support::eventually([&] { return !platform::is_process_alive(*core); }));
}

}  // namespace
}  // namespace tovrin::standins::loopback
