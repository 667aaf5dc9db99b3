// The program's own node-check bodies behind the command table, the settings its checks run
// with, and the clean-up of the probe processes at exit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/services.hpp"
#include "app/startup.hpp"
#include "app/subsystem_wiring.hpp"
#include "node_checks/cancel_flag.hpp"
#include "node_checks/check_node.hpp"
#include "node_checks/probe_processes.hpp"
#include "node_checks/status_table.hpp"
#include "platform/platform.hpp"
#include "support/processes.hpp"
#include "support/windows_layout.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Notes what the exit clean-up reports.
class ExitObserver final : public shell::Observer {
  public:
    void probes_stopped(bool in_time) override { stopped.push_back(in_time); }
    std::vector<bool> stopped;
};

class NodeCheckCommands : public ::testing::Test {
  protected:
    NodeCheckCommands() {
        auto context = shell::build_app_context({});
        EXPECT_TRUE(context);
        app_ = std::make_unique<shell::AppHandle>(
            std::make_shared<shell::AppShared>(*std::move(context), layout_.paths(),
                                               shell::StateRegistry{}, main_, nullptr, &observer_));
        sink_ = std::make_shared<shell::QueuedReplySink>(
            main_, [this](shell::Reply reply) { replies_.push_back(std::move(reply)); });
    }

    // Sends one call and waits for its answer.
    shell::Reply call(const std::string& name) {
        shell::Invocation invocation{name, json::Value::object(), shell::ReplyChannel(sink_),
                                     shell::Caller{true, "main", "main"}};
        const std::size_t before = replies_.size();  // a synchronous body answers at once
        EXPECT_TRUE(dispatch_command(*app_, services_, invocation));
        const auto deadline = SteadyClock::now() + 30s;
        while (replies_.size() == before && SteadyClock::now() < deadline) {
            main_.drain();
            std::this_thread::sleep_for(1ms);
        }
        return replies_.size() > before ? replies_.back() : shell::Reply{false, "(no answer)"};
    }

    // Registers a probe process that ends `linger` after its input has closed, noting it in
    // `marker`.
    void start_lingering_probe(const fs::path& marker, std::chrono::seconds linger) {
        node_checks::ProbeLauncher launcher;
        launcher.own_executable = [] { return Result<fs::path>(fs::path("/bin/sh")); };
        launcher.start = [&marker, linger](const platform::Command& asked) {
            platform::Command command = asked;
            test_support::linger_after_input(command, marker, linger);
            return platform::Process::start(command);
        };
        auto id = node_checks::spawn_probe(false, layout_.windows_resources() / "sing-box.exe",
                                           {{"a", 1}}, launcher);
        ASSERT_TRUE(id.has_value()) << id.error().message;
    }

    test_support::WindowsLayout layout_;
    runtime::MainQueue main_;
    ExitObserver observer_;
    std::unique_ptr<shell::AppHandle> app_;
    std::shared_ptr<shell::QueuedReplySink> sink_;
    std::vector<shell::Reply> replies_;
    Services services_;
};

// Refused before any server is listed or checked; the last run's table stays as it was.
TEST_F(NodeCheckCommands, ARefusedRunKeepsTheLastTable) {
    fs::create_directories(layout_.runtime_dir());
    const fs::path pid_file = layout_.runtime_dir() / "windows-vpn.pid";
    const std::vector<node_checks::NodeCheckEntry> last{
        {"server-1", node_checks::CheckState::reachable, 42, 1'700'000'000'000},
        {"server-2", node_checks::CheckState::error, std::nullopt, 1'700'000'000'001},
    };
    const std::string table =
        R"({"running":false,"results":[)"
        R"({"serverId":"server-1","state":"reachable","latencyMs":42,"checkedAt":1700000000000},)"
        R"({"serverId":"server-2","state":"error","latencyMs":null,"checkedAt":1700000000001}]})";
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"the tunnel is up",
         [&] {
             test_support::write_bytes(pid_file, std::to_string(platform::current_process_id()));
         },
         "Сначала отключите VPN, затем измените подписку или сервер."},
        {"no subscription", [&] { fs::remove(pid_file); }, "Сначала добавьте подписку"},
        // The status query's own message, as it comes.
        {"the status cannot be asked",
         [&] { fs::remove(layout_.windows_resources() / "sing-box.exe"); },
         "Приложение установлено не полностью. Скачайте его заново."},
    };
    for (const Case& c : cases) {
        node_checks::replace_node_checks(last);
        c.setup();
        const shell::Reply refused = call("check_nodes");
        EXPECT_FALSE(refused.ok) << c.what;
        EXPECT_EQ(refused.text, c.refusal) << c.what;
        const shell::Reply status = call("node_check_status");
        EXPECT_TRUE(status.ok) << c.what;
        EXPECT_EQ(status.text, table) << c.what;
    }
}

// The checks of the running program: the product's limits, the connectivity probe's endpoints,
// and a client that goes only through the core's proxy with nothing of its own added.
TEST_F(NodeCheckCommands, TheChecksRunWithTheProductsSettings) {
    const node_checks::NodeCheckContext context = node_check_context(*app_);
    EXPECT_EQ(context.timings.check_limit, 9s);
    EXPECT_EQ(context.timings.connect_attempt, 30ms);
    EXPECT_EQ(context.timings.port_wait_pause, 40ms);
    EXPECT_EQ(context.timings.port_wait_limit, 2s);
    const auto urls = connection_dependencies(*app_).connectivity.urls;
    EXPECT_EQ(context.endpoints, std::vector<std::string>(urls.begin(), urls.end()));

    auto client = node_checks::probe_client(40123, "secret", context);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    EXPECT_EQ(client->connect_timeout, 4s);
    EXPECT_EQ(client->total_timeout, 6s);
    ASSERT_TRUE(client->proxy.has_value());
    EXPECT_EQ(client->proxy->url, "http://127.0.0.1:40123");
    EXPECT_EQ(client->proxy->username, "tovrin");
    EXPECT_EQ(client->proxy->password, "secret");
    EXPECT_EQ(client->user_agent, "");
    EXPECT_FALSE(client->library_headers);
    EXPECT_FALSE(client->redirects);
    EXPECT_FALSE(client->read_body);
}

// At exit every probe process's input is closed and the exit waits for each to end, up to
// EXIT_PROBE_WAIT; one that takes longer is still stopped after the exit has gone on.
TEST_F(NodeCheckCommands, AtExitEveryProbeIsStoppedAndWaitedFor) {
    EXPECT_EQ(EXIT_PROBE_WAIT, 5s);
    struct Case {
        const char* what;
        std::chrono::seconds linger;
        bool in_time;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    const std::vector<Case> cases{
        {"a probe that ends a second after its input", 1s, true, 1s, 4s},
        {"a probe that takes longer than the exit waits", 8s, false, 5s, 7s},
    };
    for (const Case& c : cases) {
        // Any other event of the loop leaves the probes alone.
        node_checks::NODE_CHECKS_CANCELLED = false;
        const fs::path marker = layout_.root() / "probe-marker";
        fs::remove(marker);
        start_lingering_probe(marker, c.linger);
        on_app_event(*app_, shell::gtk::RunEvent::exit_requested);
        EXPECT_FALSE(node_checks::NODE_CHECKS_CANCELLED.load()) << c.what;
        EXPECT_EQ(node_checks::probe_count(), 1u) << c.what;

        observer_.stopped.clear();
        const auto started = SteadyClock::now();
        on_app_event(*app_, shell::gtk::RunEvent::exit);
        const auto took = SteadyClock::now() - started;
        EXPECT_TRUE(node_checks::NODE_CHECKS_CANCELLED.load()) << c.what;
        EXPECT_EQ(observer_.stopped, std::vector<bool>{c.in_time}) << c.what;
        EXPECT_GE(took, c.at_least) << c.what;
        EXPECT_LT(took, c.below) << c.what;
        // Its input was closed, and it ended by itself.
        EXPECT_TRUE(test_support::eventually(
            [&] {
                return node_checks::probe_count() == 0 && fs::exists(marker) &&
                       test_support::read_bytes(marker) == "eof\nended\n";
            },
            15s))
            << c.what;
    }
}

}  // namespace
}  // namespace tovrin::app
