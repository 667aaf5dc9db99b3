/*
 * Runs the program's own vpn_status and stop_vpn bodies through dispatch_command. The files are
 * laid out as on Windows, and the elevation answers are installed as instrumentation. The fixture
 * resets the health state and installs the instrumentation before building the app, and removes it
 * in the destructor. call sends one command with empty arguments and drains the main queue for up
 * to thirty seconds while it waits for the reply. Tests steer the outcome through files: a PID
 * file naming this process, an ".elevation" answer beside the elevated PowerShell, or a missing
 * sing-box.exe.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/instrumentation.hpp"
#include "app/services.hpp"
#include "controller/windows/health.hpp"
#include "platform/platform.hpp"
#include "support/windows_layout.hpp"
#include "test_hooks/elevation_answers.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's own connection bodies behind the command table, with the stand-ins laid out as
// Windows would have them and the elevation prompt's answers of the test build.
class ConnectionCommands : public ::testing::Test {
  protected:
    ConnectionCommands() {
        // Clears health state that an earlier test may have left behind.
        controller::reset_health_state();
        Instrumentation instrumented;
        // The destructor body removes this pointer before the members are destroyed, so it never
        // outlives answers_.
        instrumented.processes = &answers_;
        install_instrumentation(instrumented);
        auto context = shell::build_app_context({});
        EXPECT_TRUE(context);
        app_ = std::make_unique<shell::AppHandle>(std::make_shared<shell::AppShared>(
            *std::move(context), layout_.paths(), shell::StateRegistry{}, main_, nullptr));
        sink_ = std::make_shared<shell::QueuedReplySink>(
            main_, [this](shell::Reply reply) { replies_.push_back(std::move(reply)); });
    }
    ~ConnectionCommands() override { install_instrumentation({}); }

    // Sends one call and waits for its answer.
    shell::Reply call(const std::string& name) {
        shell::Invocation invocation{name, json::Value::object(), shell::ReplyChannel(sink_),
                                     shell::Caller{true, "main", "main"}};
        EXPECT_TRUE(dispatch_command(*app_, services_, invocation));
        // vpn_status and stop_vpn are asynchronous, so neither has answered yet when this count is
        // taken.
        const std::size_t before = replies_.size();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (replies_.size() == before && std::chrono::steady_clock::now() < deadline) {
            main_.drain();
            std::this_thread::sleep_for(1ms);
        }
        // Returning a failed "(no answer)" reply makes a missing answer fail the comparison rather
        // than index past the end.
        return replies_.size() > before ? replies_.back() : shell::Reply{false, "(no answer)"};
    }

    test_hooks::ElevationAnswers answers_{controller::ProcessRunner::system()};
    test_support::WindowsLayout layout_;
    runtime::MainQueue main_;
    std::unique_ptr<shell::AppHandle> app_;
    std::shared_ptr<shell::QueuedReplySink> sink_;
    std::vector<shell::Reply> replies_;
    Services services_;
};

TEST_F(ConnectionCommands, StatusAndDisconnectAnswerThePage) {
    EXPECT_EQ(call("vpn_status"),
              (shell::Reply{true, R"({"connected":false,"message":"Не подключено"})"}));

    fs::create_directories(layout_.runtime_dir());
    // A PID file holding this test's own live process id makes the status report the tunnel as
    // connected.
    const fs::path pid_file = layout_.runtime_dir() / "windows-vpn.pid";
    test_support::write_bytes(pid_file, std::to_string(platform::current_process_id()));
    EXPECT_EQ(call("vpn_status"),
              (shell::Reply{true, R"({"connected":true,"message":"Подключено"})"}));

    // The stand-in controller is launched for the stop; it removes the PID file.
    EXPECT_EQ(call("stop_vpn"),
              (shell::Reply{true, R"({"connected":false,"message":"Не подключено"})"}));
    EXPECT_FALSE(fs::exists(pid_file));
    // The stop also appends a "stopped" event to the health log in the runtime folder.
    EXPECT_NE(test_support::read_bytes(layout_.runtime_dir() / "health-events.jsonl")
                  .find("\"event\":\"stopped\""),
              std::string::npos);
}

TEST_F(ConnectionCommands, ErrorsReachThePageAsText) {
    fs::path answer = layout_.elevated_powershell();
    answer += ".elevation";
    // With "cancel" written beside the elevated PowerShell, the elevation prompt counts as
    // refused, and its message reaches the page as the error text.
    test_support::write_bytes(answer, "cancel");
    EXPECT_EQ(call("stop_vpn"), (shell::Reply{false, "Запрос прав администратора отменён"}));

    // Removing the core makes the status query fail with the incomplete-install message.
    fs::remove(layout_.windows_resources() / "sing-box.exe");
    EXPECT_EQ(call("vpn_status"),
              (shell::Reply{false, "Приложение установлено не полностью. Скачайте его заново."}));
}

}  // namespace
}  // namespace tovrin::app
