// The connect sequence against the stand-ins laid out as Windows would have them: the system
// controller, the cores, and a test VPN server in front of a local connectivity-check endpoint.
// The start-up check goes through the proxy the stand-in tunnel core serves in the TUN
// interface's place, so a request that reaches the endpoint has really crossed the tunnel.

#include "controller/windows/connect.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/numbers.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "controller/vpn_commands.hpp"
#include "controller/windows/connectivity_probe.hpp"
#include "controller/windows/controller_client.hpp"
#include "net.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "standin_tunnel.hpp"
#include "status_text.hpp"
#include "subscription/stored_subscription.hpp"
#include "support/directory_events.hpp"
#include "support/processes.hpp"
#include "support/refusing_port.hpp"
#include "support/windows_layout.hpp"
#include "test_vpn_server.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::write_bytes;

const std::string VLESS_ID = "8a3b0f0e-5d2c-4b7a-9e1f-6c4d2a8b0e13";
const std::string OTHER_ID = "0b7d5d8e-1c2a-4f3b-8e9d-7a6b5c4d3e2f";
const std::string HYSTERIA2_PASSWORD = "hy2 secret:with@signs";
const std::string OWN_EXE = "quelmoravpn-desktop.exe";
const std::string UNSTABLE = "Связь нестабильна — VPN остаётся включён";

json::Value reality(std::uint16_t port, const std::string& id) {
    json::Value outbound = json::Value::parse(R"({
        "type": "vless", "tag": "selected-app-vpn", "server": "127.0.0.1",
        "flow": "xtls-rprx-vision",
        "tls": {"enabled": true, "server_name": "www.example.com",
                "utls": {"enabled": true, "fingerprint": "chrome"},
                "reality": {"enabled": true,
                            "public_key": "k8mV0aM0wQ3dEJ1u2j3P4r5s6t7u8v9w0x1y2z3A4B8",
                            "short_id": "6ba85179"}}})");
    outbound["server_port"] = std::uint64_t{port};
    outbound["uuid"] = id;
    return outbound;
}

json::Value xhttp(std::uint16_t port, const std::string& id) {
    json::Value outbound = json::Value::parse(R"({
        "type": "vless", "tag": "selected-app-vpn", "server": "127.0.0.1",
        "tls": {"enabled": true, "server_name": "cdn.example.net",
                "utls": {"enabled": true, "fingerprint": "chrome"},
                "reality": {"enabled": true, "public_key": "K2", "short_id": "ab"}},
        "transport": {"type": "xhttp", "path": "/", "host": "", "mode": "auto", "extra": {}}})");
    outbound["server_port"] = std::uint64_t{port};
    outbound["uuid"] = id;
    return outbound;
}

json::Value hysteria2(std::uint16_t port, const std::string& password) {
    json::Value outbound = json::Value::parse(R"({
        "type": "hysteria2", "tag": "selected-app-vpn", "server": "127.0.0.1",
        "tls": {"enabled": true, "server_name": "hy.example.com"}})");
    outbound["server_port"] = std::uint64_t{port};
    outbound["password"] = password;
    return outbound;
}

// The system's process primitives, with a look at every program run to its end just before it
// runs and just after.
struct WatchedRunner : ProcessRunner {
    Result<platform::Finished> run_to_end(const platform::Command& command) override {
        if (before) {
            before(command);
        }
        auto finished = ProcessRunner::run_to_end(command);
        if (after) {
            after(command);
        }
        return finished;
    }
    std::function<void(const platform::Command&)> before;
    std::function<void(const platform::Command&)> after;
};

// File operations that fail at one step of writing the tunnel core's configuration: 0 creating
// it, 1 writing the configuration, 2 writing its final line feed, 3 flushing it; any other step
// lets every operation through.
struct FailingOps : files::FileOps {
    Result<platform::WritableFile> create(const fs::path& path) override {
        if (step == 0) {
            return fail("нет места");
        }
        return files::FileOps::create(path);
    }
    Result<> write(platform::WritableFile& file, std::string_view bytes) override {
        if ((step == 1 && bytes != "\n") || (step == 2 && bytes == "\n")) {
            return fail("нет места");
        }
        return files::FileOps::write(file, bytes);
    }
    Result<> sync(platform::WritableFile& file) override {
        if (step == 3) {
            return fail("нет места");
        }
        return files::FileOps::sync(file);
    }
    int step = -1;
};

class Connect : public ::testing::Test {
  protected:
    Connect() {
        reset_health_state();
        standins::VpnAccounts accounts;
        accounts.vless_users.push_back(*uuid::parse(VLESS_ID));
        accounts.hysteria2_passwords.push_back(HYSTERIA2_PASSWORD);
        vpn_ = std::move(standins::TestVpnServer::start(std::move(accounts)).value());
        endpoint_ = std::move(standins::Generate204Server::start().value());

        deps_.executable_path = [] { return Result<fs::path>("/opt/Tovrin VPN/" + OWN_EXE); };
        deps_.bridge_network = &bridge_ports_;
        reach_standin_tunnel(deps_, *endpoint_);

        const std::uint16_t dead = dead_.port();
        servers_ = {
            {"reality", reality(vpn_->port(), VLESS_ID)},
            {"xhttp", xhttp(vpn_->port(), VLESS_ID)},
            {"hysteria2", hysteria2(vpn_->port(), HYSTERIA2_PASSWORD)},
            {"wrong-uuid", reality(vpn_->port(), OTHER_ID)},
            {"xhttp-wrong-uuid", xhttp(vpn_->port(), OTHER_ID)},
            {"dead", hysteria2(dead, HYSTERIA2_PASSWORD)},
        };
    }
    ~Connect() override {
        // What a test had the runner do holds that test's locals: it ends with the test.
        runner_.before = nullptr;
        runner_.after = nullptr;
        // A tunnel left up would run on until the test program ends.
        if (auto resources = resolve_windows_resources(layout_.paths());
            resources && controller_is_ready(deps_, *resources)) {
            (void)run_controller_command(deps_, "stop");
        }
        reset_health_state();
    }

    // Stores every test server, `selected` selected.
    void select(const std::string& selected) {
        subscription::StoredSubscription record;
        record.subscription_url = "https://provider.example/sub";
        for (const auto& [id, outbound] : servers_) {
            record.servers.push_back({id, "Сервер " + id, "VLESS Reality", outbound});
        }
        record.selected_server_id = selected;
        ASSERT_TRUE(subscription::save_subscription(layout_.paths(), record));
    }
    fs::path runtime(std::string_view name) const { return layout_.runtime_dir() / name; }
    std::vector<std::string> events() const {
        std::vector<std::string> lines;
        if (!fs::exists(runtime("health-events.jsonl"))) {
            return lines;
        }
        const std::string text = read_bytes(runtime("health-events.jsonl"));
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(
                json::Value::parse(text.substr(start, end - start))["event"].get<std::string>());
            start = end + 1;
        }
        return lines;
    }
    void control(std::string_view program, std::string_view json) {
        layout_.control(layout_.windows_resources() / program, json);
    }
    json::Value vpn_config() const {
        return json::Value::parse(read_bytes(runtime("windows-vpn.json")));
    }
    // Every file of the runtime directory with its bytes; a directory as "(directory)".
    std::map<std::string, std::string> runtime_files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(layout_.runtime_dir())) {
            files[entry.path().filename().string()] =
                entry.is_directory() ? "(directory)" : read_bytes(entry.path());
        }
        return files;
    }

    test_support::WindowsLayout layout_;
    std::unique_ptr<standins::TestVpnServer> vpn_;
    std::unique_ptr<standins::Generate204Server> endpoint_;
    // The bridge's port as the system would give it, but from below the range of ports for
    // outgoing connections: between its release and the bridge core's bind, a connection that
    // another test on this machine opens cannot take it.
    struct QuietPorts : transport::BridgeNetwork {
        Result<platform::LoopbackListener> listen() override {
            auto port = standins::net::free_loopback_port();
            if (!port) {
                return std::unexpected(port.error());
            }
            return platform::LoopbackListener::open(*port);
        }
    } bridge_ports_;
    // The dead server's port, refusing connections for the whole test.
    test_support::RefusingPort dead_ = test_support::RefusingPort::open().value();
    std::map<std::string, json::Value> servers_;
    WatchedRunner runner_;  // for the tests that look at the programs run
    ConnectionDependencies deps_{layout_.paths()};
};

TEST(AppList, IsCheckedKeptOnceAndSortedWithTheOwnExecutable) {
    using List = std::vector<std::string>;
    struct Case {
        List selected;
        Result<List> expected;
    };
    List thirty_one;  // with codex.exe: 32 keys
    List thirty_two_with_codex;
    List thirty_two;
    for (int i = 0; i < 32; ++i) {
        const std::string name = "app" + std::to_string(100 + i) + ".exe";
        if (i < 30) {
            thirty_one.push_back(name);
        }
        if (i < 31) {
            thirty_two_with_codex.push_back(name);
        }
        thirty_two.push_back(name);
    }
    thirty_one.push_back("codex.exe");
    thirty_two_with_codex.push_back("codex.exe");
    List thirty_two_expected = thirty_two;
    thirty_two_expected.push_back(OWN_EXE);
    std::ranges::sort(thirty_two_expected);

    const Case cases[] = {
        {{"Chrome.exe", "chrome.exe"}, List{"Chrome.exe", OWN_EXE}},
        {{"codex.exe"}, List{"codex-code-mode-host.exe", "codex.exe", OWN_EXE}},
        {{"CODEX.EXE"}, List{"codex-code-mode-host.exe", "CODEX.EXE", OWN_EXE}},
        // Byte order of the lowered names: a prefix first; "_" (0x5F) after "." and letters.
        {{"zed.exe", "a.exe", "a_b.exe", "ab.exe"},
         List{"a.exe", "a_b.exe", "ab.exe", OWN_EXE, "zed.exe"}},
        {{"node.exe", "pwsh.exe"}, List{"node.exe", "pwsh.exe", OWN_EXE}},
        {{}, fail("Выберите хотя бы одно приложение")},
        {{"chrome.exe", "svchost.exe", "C:\\bad.exe"},
         fail("Приложение нельзя выбрать: svchost.exe")},
        {{"chrome.exe", "dir\\app.exe"}, fail("Недопустимое имя приложения: dir\\app.exe")},
        {{"xray.exe"}, fail("Приложение нельзя выбрать: xray.exe")},
        {{"app"}, fail("Недопустимое имя приложения: app")},
        {thirty_two, thirty_two_expected},
        {thirty_two_with_codex, fail("Можно выбрать не более 32 приложений")},
    };
    for (const Case& c : cases) {
        const std::string name = c.selected.empty() ? "(none)" : c.selected.front();
        const auto list = build_app_list(c.selected, OWN_EXE);
        ASSERT_EQ(list.has_value(), c.expected.has_value()) << name;
        if (list) {
            EXPECT_EQ(*list, *c.expected) << name;
        } else {
            EXPECT_EQ(list.error().message, c.expected.error().message) << name;
        }
    }
    auto passes = build_app_list(thirty_one, OWN_EXE);
    ASSERT_TRUE(passes.has_value());
    EXPECT_EQ(passes->size(), 33u);

    // The own executable renamed to a selectable name the user chose too: kept once, as the
    // user spelt it.
    EXPECT_EQ(build_app_list({"MyVpn.exe", "chrome.exe"}, "myvpn.exe"),
              (Result<List>(List{"chrome.exe", "MyVpn.exe"})));

    // The own executable is checked too.
    EXPECT_EQ(build_app_list({"chrome.exe"}, "tovrin").error().message,
              "Недопустимое имя приложения: tovrin");
}

TEST_F(Connect, EachModeConnectsAndTheTunnelCarriesTheStartUpCheck) {
    struct Case {
        std::string server;
        std::string mode;
        std::vector<std::string> apps;
    };
    const Case cases[] = {
        {"reality", "system", {"not a name"}},  // "system" never looks at the list
        {"xhttp", "selected", {"firefox.exe", "Telegram.exe"}},
        {"hysteria2", "bypass", {"chrome.exe"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " " + c.mode);
        select(c.server);
        const std::size_t hits = endpoint_->hits();
        const std::size_t tunnels = vpn_->tunnels_opened();
        EXPECT_EQ(describe(start_vpn(deps_, c.mode, c.apps)), "connected: Подключено");
        // Both endpoints were asked through the tunnel, which crossed the test VPN server.
        EXPECT_EQ(endpoint_->hits(), hits + 2);
        EXPECT_GE(vpn_->tunnels_opened(), tunnels + 2);
        EXPECT_FALSE(fs::exists(runtime("windows-vpn.json.tmp")));
        EXPECT_EQ(read_bytes(runtime("windows-vpn.json")).back(), '\n');

        const json::Value config = vpn_config();
        const std::string rules = json::to_text(config["route"]["rules"]);
        if (c.mode == "system") {
            EXPECT_EQ(rules.find("process_name"), std::string::npos) << rules;
        } else {
            for (const std::string& app : c.apps) {
                EXPECT_NE(rules.find("\"" + app + "\""), std::string::npos) << rules;
            }
            EXPECT_NE(rules.find("\"" + OWN_EXE + "\""), std::string::npos) << rules;
        }
        EXPECT_EQ(describe(stop_vpn(deps_)), "not connected: Не подключено");
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "stopped", "started", "stopped",
                                                  "started", "stopped"}));
}

TEST_F(Connect, AnXhttpServerWritesTheBridgeAndTheNextServerRemovesIt) {
    select("xhttp");
    ASSERT_EQ(describe(start_vpn(deps_, "system", {})), "connected: Подключено");
    const std::string bridge = read_bytes(runtime("windows-xray-bridge.json"));
    const auto parsed = json::parse_strict(bridge);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(bridge, json::to_text(parsed->value));  // compact, no final line feed
    struct stat info {};
    ASSERT_EQ(::stat(runtime("windows-xray-bridge.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // it holds the bridge's password
    // The tunnel core reaches the bridge, which holds its port itself.
    const auto port = json::as_unsigned(vpn_config()["outbounds"][0]["server_port"]);
    const auto bridge_pid =
        parse_u32_decimal(text::trim_white_space(read_bytes(runtime("windows-xray-bridge.pid"))));
    ASSERT_TRUE(port && bridge_pid);
    EXPECT_EQ(vpn_config()["outbounds"][0]["type"], "socks");
    EXPECT_EQ(platform::loopback_listeners(static_cast<std::uint16_t>(*port), *bridge_pid),
              platform::LoopbackListeners::only_owner);
    ASSERT_EQ(describe(stop_vpn(deps_)), "not connected: Не подключено");

    select("reality");
    ASSERT_EQ(describe(start_vpn(deps_, "system", {})), "connected: Подключено");
    EXPECT_FALSE(fs::exists(runtime("windows-xray-bridge.json")));
    EXPECT_FALSE(fs::exists(runtime("windows-xray-bridge.pid")));
    EXPECT_EQ(vpn_config()["outbounds"][0]["type"], "vless");
}

TEST_F(Connect, ACoreThatRefusesItsConfigurationStopsTheSequenceBeforeTheController) {
    struct Case {
        std::string server;
        std::string core;
        std::string message;
    };
    const Case cases[] = {
        {"reality", "sing-box.exe", "Профиль не прошёл проверку ядром. Обновите подписку."},
        {"xhttp", "xray.exe", "Профиль XHTTP не прошёл проверку"},
    };
    for (const Case& c : cases) {
        select(c.server);
        fs::remove(runtime("windows-vpn.json"));
        control(c.core, R"({"check_exit": 1})");
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})), "error: " + c.message);
        control(c.core, "{}");
        if (c.core == "sing-box.exe") {
            // The new configuration stays in place.
            EXPECT_EQ(vpn_config()["outbounds"][0]["uuid"], VLESS_ID);
        } else {
            EXPECT_TRUE(fs::exists(runtime("windows-xray-bridge.json")));
            EXPECT_FALSE(fs::exists(runtime("windows-vpn.json")));
        }
    }
    // No request was sent: no controller was launched, nothing was logged.
    EXPECT_FALSE(fs::exists(runtime("windows-controller.ready")));
    EXPECT_FALSE(fs::exists(runtime("windows-controller.command")));
    EXPECT_TRUE(events().empty());
}

TEST_F(Connect, ARunningVpnNamedByItsPidFileRefusesTheConnect) {
    select("reality");
    // Past the refusal the core's check stops the sequence.
    control("sing-box.exe", R"({"check_exit": 1})");
    const std::string self = std::to_string(platform::current_process_id());
    const std::string refused = "error: Сначала отключите VPN в другом или текущем окне Tovrin.";
    const std::string went_on = "error: Профиль не прошёл проверку ядром. Обновите подписку.";
    struct Case {
        std::optional<std::string> content;
        std::string outcome;
    };
    const Case cases[] = {
        {" " + self + "\r\n", refused},
        {"+" + self, refused},
        {std::nullopt, went_on},
        {"", went_on},
        {"abc", went_on},
        {"-" + self, went_on},
        {"4294967296", went_on},
        {std::to_string(test_support::ended_process_id()), went_on},
        {self + " 1", went_on},
    };
    for (const Case& c : cases) {
        fs::create_directories(layout_.runtime_dir());
        fs::remove(runtime("windows-vpn.pid"));
        if (c.content) {
            write_bytes(runtime("windows-vpn.pid"), *c.content);
        }
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})), c.outcome)
            << c.content.value_or("(no file)");
    }
}

TEST_F(Connect, TheSelectionAndTheModeAreCheckedInTheirOrder) {
    // No subscription: looked at before the mode.
    EXPECT_EQ(describe(start_vpn(deps_, "bogus", {})),
              "error: Сначала импортируйте подписку и выберите сервер");
    select("reality");
    EXPECT_EQ(describe(start_vpn(deps_, "System", {})), "error: Неизвестный режим подключения");
    EXPECT_EQ(describe(start_vpn(deps_, "selected", {})),
              "error: Выберите хотя бы одно приложение");
    EXPECT_EQ(describe(start_vpn(deps_, "bypass", {"explorer.exe"})),
              "error: Приложение нельзя выбрать: explorer.exe");
    deps_.executable_path = [] { return Result<fs::path>("/opt/tovrin"); };
    EXPECT_EQ(describe(start_vpn(deps_, "system", {})),
              "error: Недопустимое имя приложения: tovrin");
    EXPECT_FALSE(fs::exists(runtime("windows-vpn.json")));
}

TEST_F(Connect, ATunnelThatCarriesNothingStaysUpAsUnstable) {
    select("reality");
    endpoint_->stop();
    EXPECT_EQ(describe(start_vpn(deps_, "system", {})), "connected: " + UNSTABLE);
    EXPECT_EQ(HEALTH_STATE.get(), (HealthState{UNSTABLE, true, 3}));
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "startup-degraded"}));
    EXPECT_EQ(describe(query_vpn_status(deps_)), "connected: " + UNSTABLE);

    // The next passing probe recovers it.
    auto endpoint = standins::Generate204Server::start();
    ASSERT_TRUE(endpoint.has_value());
    deps_.connectivity.urls = {(*endpoint)->url(), (*endpoint)->url()};
    EXPECT_EQ(describe(run_connectivity_probe(deps_)), "connected: Подключено");
    EXPECT_EQ(events(),
              (std::vector<std::string>{"started", "startup-degraded", "probe", "recovered"}));
}

TEST_F(Connect, OnlyTheRightCredentialsAndALiveServerCarryTraffic) {
    for (const std::string server : {"wrong-uuid", "xhttp-wrong-uuid", "dead"}) {
        SCOPED_TRACE(server);
        select(server);
        const std::size_t hits = endpoint_->hits();
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})), "connected: " + UNSTABLE);
        EXPECT_EQ(endpoint_->hits(), hits);
        ASSERT_EQ(describe(stop_vpn(deps_)), "not connected: Не подключено");
    }
    EXPECT_GE(vpn_->requests_refused(), 4u);

    // The bridge's password in the tunnel core's configuration no longer the bridge's.
    select("xhttp");
    ASSERT_EQ(describe(start_vpn(deps_, "system", {})), "connected: Подключено");
    ASSERT_EQ(describe(stop_vpn(deps_)), "not connected: Не подключено");
    json::Value config = vpn_config();
    config["outbounds"][0]["password"] = uuid::new_v4();
    write_bytes(runtime("windows-vpn.json"), config.dump(2) + "\n");
    ASSERT_TRUE(run_controller_command(deps_, "start").has_value());
    const std::size_t hits = endpoint_->hits();
    EXPECT_FALSE(check_internet_through_vpn(deps_).has_value());
    EXPECT_EQ(endpoint_->hits(), hits);
    // With the right one it does.
    ASSERT_TRUE(run_controller_command(deps_, "stop").has_value());
    ASSERT_EQ(describe(start_vpn(deps_, "system", {})), "connected: Подключено");
    EXPECT_EQ(endpoint_->hits(), hits + 2);
}

TEST_F(Connect, ABridgePortTakenByAnotherProgramStopsTheTunnel) {
    // A program of this machine holds the port the bridge was given; the bridge core, which
    // would fail to bind it, runs without opening its port.
    auto opened = platform::LoopbackListener::open();
    ASSERT_TRUE(opened.has_value());
    std::optional<platform::LoopbackListener> foreign = std::move(*opened);
    const std::uint16_t foreign_port = foreign->port().value();
    struct ForeignPort : transport::BridgeNetwork {
        explicit ForeignPort(std::uint16_t p) : port(p) {}
        Result<std::uint16_t> local_port(const platform::LoopbackListener&) override {
            return port;
        }
        std::uint16_t port;
    } network(foreign_port);
    deps_.bridge_network = &network;
    control("xray.exe", R"({"never_listen": true})");
    select("xhttp");

    EXPECT_EQ(describe(start_vpn(deps_, "system", {})),
              "error: Локальный порт XHTTP занят другой программой. VPN отключён, подключитесь "
              "снова.");
    EXPECT_FALSE(fs::exists(runtime("windows-vpn.pid")));
    EXPECT_FALSE(fs::exists(runtime("windows-xray-bridge.pid")));
    EXPECT_EQ(describe(query_vpn_status(deps_)), "not connected: Не подключено");
    EXPECT_TRUE(events().empty());  // never "started"

    // Nobody on the port at all: the bridge did not open it.
    foreign.reset();
    deps_.timings.bridge_listener_wait = 300ms;
    EXPECT_EQ(describe(start_vpn(deps_, "system", {})),
              "error: Ядро XHTTP не открыло свой локальный порт. VPN отключён, подключитесь "
              "снова.");
    EXPECT_FALSE(fs::exists(runtime("windows-vpn.pid")));
}

TEST_F(Connect, AConfigurationThatCannotBeWrittenNamesTheStepThatFailed) {
    FailingOps ops;
    deps_.file_ops = &ops;
    select("reality");
    const char* messages[] = {
        "error: Не удалось создать конфигурацию: нет места",
        "error: Не удалось записать конфигурацию: нет места",
        "error: Не удалось завершить конфигурацию: нет места",
        "error: Не удалось сохранить конфигурацию: нет места",
    };
    for (int step = 0; step < 4; ++step) {
        ops.step = step;
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})), messages[step]);
        EXPECT_FALSE(fs::exists(runtime("windows-vpn.json")));
    }
}

TEST_F(Connect, ACoreCheckThatCannotRunIsNeverAPass) {
    // The core's file is no program, or it goes between the look for it and its check.
    enum class Fault { not_a_program, gone };
    struct Case {
        std::string server;
        std::string core;
        Fault fault;
        std::string outcome;
    };
    const Case cases[] = {
        {"reality", "sing-box.exe", Fault::not_a_program,
         "error: Не удалось проверить конфигурацию: Permission denied (os error 13)"},
        {"reality", "sing-box.exe", Fault::gone,
         "error: Не удалось проверить конфигурацию: No such file or directory (os error 2)"},
        {"xhttp", "xray.exe", Fault::not_a_program, "error: Не удалось проверить XHTTP"},
        {"xhttp", "xray.exe", Fault::gone, "error: Не удалось проверить XHTTP"},
    };
    deps_.processes = &runner_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.core + (c.fault == Fault::gone ? " gone" : " not a program"));
        const fs::path core = layout_.windows_resources() / c.core;
        const fs::path away = core.string() + ".away";
        const fs::path program = fs::read_symlink(core);
        runner_.before = [&](const platform::Command& command) {
            if (c.fault == Fault::gone && command.program.filename() == c.core) {
                fs::rename(core, away);
            }
        };
        runner_.after = [&](const platform::Command&) {
            if (fs::exists(away)) {
                fs::rename(away, core);
            }
        };
        if (c.fault == Fault::not_a_program) {
            fs::remove(core);
            write_bytes(core, "MZ");  // a regular file, but not executable
            fs::permissions(core, fs::perms::owner_read | fs::perms::owner_write);
        }
        select(c.server);
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})), c.outcome);
        if (c.fault == Fault::not_a_program) {
            fs::remove(core);
            fs::create_symlink(program, core);
        }
        // The unchecked configuration went no further: no controller, no event.
        EXPECT_FALSE(fs::exists(runtime("windows-controller.ready")));
        EXPECT_FALSE(fs::exists(runtime("windows-controller.command")));
        EXPECT_TRUE(events().empty());
    }
}

TEST_F(Connect, ARefusedConnectLeavesTheRunningTunnelsFilesAsTheyWere) {
    // The tunnel of another window runs through an XHTTP bridge.
    fs::create_directories(layout_.runtime_dir());
    write_bytes(runtime("windows-vpn.pid"), std::to_string(platform::current_process_id()) + "\n");
    write_bytes(runtime("windows-vpn.json"), "{\n  \"running\": \"tunnel\"\n}\n");
    write_bytes(runtime("windows-xray-bridge.json"), R"({"running":"bridge"})");
    const auto before = runtime_files();
    // A server on another transport would remove the bridge, one on XHTTP would rewrite it.
    for (const std::string server : {"reality", "xhttp"}) {
        SCOPED_TRACE(server);
        select(server);
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})),
                  "error: Сначала отключите VPN в другом или текущем окне Tovrin.");
        EXPECT_EQ(runtime_files(), before);
    }
}

TEST_F(Connect, TheOldBridgeGoesBeforeTheTunnelConfigurationAndABridgeStepThatFailsEndsIt) {
    // What is at the bridge's name before the connect.
    enum class Bridge { old_file, directory_with_a_file, empty_directory };
    struct Case {
        std::string server;
        Bridge bridge;
        std::optional<std::string> tunnel_core_control;
        int failing_step;  // of writing the tunnel configuration (FailingOps)
        std::string outcome;
        bool tunnel_config_written;
    };
    const Case cases[] = {
        {"reality", Bridge::directory_with_a_file, std::nullopt, -1,
         "error: Не удалось очистить старый профиль XHTTP", false},
        {"xhttp", Bridge::empty_directory, std::nullopt, -1, "error: Не удалось сохранить XHTTP",
         false},
        // Gone before the tunnel core looks at the new configuration, and before it is written.
        {"reality", Bridge::old_file, R"({"check_exit": 1})", -1,
         "error: Профиль не прошёл проверку ядром. Обновите подписку.", true},
        {"reality", Bridge::old_file, std::nullopt, 0,
         "error: Не удалось создать конфигурацию: нет места", false},
    };
    FailingOps ops;
    deps_.file_ops = &ops;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        fs::create_directories(layout_.runtime_dir());
        fs::remove_all(runtime("windows-xray-bridge.json"));
        fs::remove(runtime("windows-vpn.json"));
        switch (c.bridge) {
            case Bridge::old_file:
                write_bytes(runtime("windows-xray-bridge.json"), R"({"old":"bridge"})");
                break;
            case Bridge::directory_with_a_file:
                fs::create_directory(runtime("windows-xray-bridge.json"));
                write_bytes(runtime("windows-xray-bridge.json") / "kept", "");
                break;
            case Bridge::empty_directory:
                fs::create_directory(runtime("windows-xray-bridge.json"));
                break;
        }
        control("sing-box.exe", c.tunnel_core_control.value_or("{}"));
        ops.step = c.failing_step;
        select(c.server);
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})), c.outcome);
        EXPECT_EQ(fs::exists(runtime("windows-vpn.json")), c.tunnel_config_written);
        EXPECT_EQ(fs::exists(runtime("windows-vpn.json.tmp")), false);
        if (c.bridge == Bridge::old_file) {
            EXPECT_FALSE(fs::exists(runtime("windows-xray-bridge.json")));
        }
    }
    control("sing-box.exe", "{}");
    EXPECT_FALSE(fs::exists(runtime("windows-controller.ready")));
    EXPECT_TRUE(events().empty());
}

TEST_F(Connect, AStatusThatSaysDownAfterStartIsTheAnswerWithoutAStartUpCheck) {
    // The controller starts the tunnel, but its status says the tunnel is down.
    layout_.control(layout_.controller_script(),
                    R"({"replies": {"status": {"text": "ok\ndisconnected\n"}}})");
    select("reality");
    // With the endpoint there a check would reach it; without it a check would mark the
    // connection unstable.
    for (const bool endpoint_answers : {true, false}) {
        SCOPED_TRACE(endpoint_answers ? "endpoint answers" : "endpoint gone");
        if (!endpoint_answers) {
            endpoint_->stop();
        }
        const std::size_t hits = endpoint_->hits();
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})), "not connected: Не подключено");
        EXPECT_EQ(endpoint_->hits(), hits);
        EXPECT_EQ(HEALTH_STATE.get(), HealthState{});
        ASSERT_TRUE(run_controller_command(deps_, "stop").has_value());
    }
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "started"}));
}

TEST_F(Connect, EveryAttemptClearsTheHealthRecordFirst) {
    const fs::path file = *subscription::subscription_path(layout_.paths());
    select("reality");
    std::string later_version = read_bytes(file);
    const std::size_t version = later_version.find(R"("version":1)");
    ASSERT_NE(version, std::string::npos);
    later_version.replace(version, 11, R"("version":2)");
    struct Case {
        std::optional<std::string> subscription;  // the file's content; nothing: no file
        std::string outcome;
    };
    const Case cases[] = {
        {std::nullopt, "error: Сначала импортируйте подписку и выберите сервер"},
        {"{not json", "error: Сохранённая подписка повреждена. Импортируйте её заново."},
        {later_version,
         "error: Сохранённая подписка имеет неподдерживаемый формат. Импортируйте её заново."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subscription.value_or("(no file)"));
        fs::remove(file);
        if (c.subscription) {
            write_bytes(file, *c.subscription);
        }
        mark_startup_degraded();
        EXPECT_EQ(describe(start_vpn(deps_, "system", {})), c.outcome);
        EXPECT_EQ(HEALTH_STATE.get(), HealthState{});
    }
}

TEST_F(Connect, TheTunnelConfigurationReachesItsNameWholeAndIsCheckedThere) {
    // What the tunnel core's check is given, and what it finds.
    std::vector<std::string> check_arguments;
    std::optional<std::string> checked;
    bool temporary_at_check = true;
    runner_.before = [&](const platform::Command& command) {
        if (command.program.filename() == "sing-box.exe" && !command.arguments.empty() &&
            command.arguments[0] == "check") {
            check_arguments = command.arguments;
            checked = read_bytes(command.arguments.back());
            temporary_at_check = fs::exists(runtime("windows-vpn.json.tmp"));
        }
    };
    deps_.processes = &runner_;
    select("hysteria2");
    // The configuration of an earlier connect is in force.
    fs::create_directories(layout_.runtime_dir());
    write_bytes(runtime("windows-vpn.json"), "{\n  \"earlier\": true\n}\n");
    test_support::DirectoryEvents changes(layout_.runtime_dir());

    // An application whose name is not ASCII, which the configuration names.
    ASSERT_EQ(describe(start_vpn(deps_, "selected", {"Заметки.exe"})), "connected: Подключено");

    // Written and closed under the temporary name, then renamed over the earlier one: the name
    // in force never holds a part of a configuration.
    EXPECT_EQ(changes.history("windows-vpn.json.tmp"),
              (std::vector<std::string>{"created", "written", "closed after writing",
                                        "renamed to windows-vpn.json"}));
    EXPECT_EQ(changes.history("windows-vpn.json"),
              (std::vector<std::string>{"renamed from windows-vpn.json.tmp"}));

    // The check looked at the activated file, the one the tunnel then ran.
    EXPECT_EQ(check_arguments,
              (std::vector<std::string>{"check", "-c", runtime("windows-vpn.json").string()}));
    EXPECT_FALSE(temporary_at_check);
    const std::string bytes = read_bytes(runtime("windows-vpn.json"));
    EXPECT_EQ(checked, bytes);

    // The writer's pretty form with a final line feed; the name as UTF-8, not escaped.
    ASSERT_TRUE(bytes.starts_with("{\n  \"")) << bytes;
    EXPECT_EQ(bytes, json::Value::parse(bytes).dump(2) + "\n");
    EXPECT_NE(bytes.find("\"Заметки.exe\""), std::string::npos) << bytes;
}

TEST_F(Connect, ABridgeCoreThatOpensItsPortLateIsWaitedFor) {
    // The bridge core says it runs before it holds its port, so the controller answers "start"
    // before the port is open.
    control("xray.exe", R"({"listen_after_ms": 600})");
    select("xhttp");
    EXPECT_EQ(describe(start_vpn(deps_, "system", {})), "connected: Подключено");
    const auto port = json::as_unsigned(vpn_config()["outbounds"][0]["server_port"]);
    const auto bridge_pid =
        parse_u32_decimal(text::trim_white_space(read_bytes(runtime("windows-xray-bridge.pid"))));
    ASSERT_TRUE(port && bridge_pid);
    EXPECT_EQ(platform::loopback_listeners(static_cast<std::uint16_t>(*port), *bridge_pid),
              platform::LoopbackListeners::only_owner);
    EXPECT_EQ(events(), (std::vector<std::string>{"started"}));
}

}  // namespace
}  // namespace tovrin::controller
