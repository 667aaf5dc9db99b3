/*
 * Runs the update commands through dispatch_command with the instrumentation a test build takes
 * from its environment, against a local HTTPS channel whose manifest offers version 0.3.0 with
 * package_ and a signature from signer_. The constructor sets the CA variable, installs the
 * instrumentation and starts the server, and each test then calls start_app, with or without an
 * updater configuration, before making calls. Answers reach replies_ through a QueuedReplySink on
 * main_, which call drains. The destructor clears both environment variables, the instrumentation
 * and the health state.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/instrumentation.hpp"
#include "app/services.hpp"
#include "controller/windows/health.hpp"
#include "platform/platform.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/windows_layout.hpp"
#include "test_hooks/test_hooks.hpp"
#include "updates/updates.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's own update bodies behind the command table, instrumented as a test build's
// program is, against a local update channel, with the stand-ins laid out as Windows would have
// them.
class UpdateCommands : public ::testing::Test {
  protected:
    UpdateCommands() {
        // Reset here and again in the destructor, so each test begins and ends with the same
        // health state.
        controller::reset_health_state();
        ::setenv("TOVRIN_TEST_CA_FILE", test_support::TestAuthority::get().ca_file().c_str(), 1);
        // from_environment reads the CA variable set on the line above, so these two steps must
        // stay in this order.
        install_instrumentation(test_hooks::from_environment());
        server_.server().Get("/latest.json", [this](const auto&, auto& res) {
            // Built on every request, so the manifest carries the running server's own package URL
            // and a signature of package_ as it is at that moment.
            res.set_content(R"({"version":"0.3.0","notes":"Новое","platforms":{"windows-x86_64":)"
                            R"({"url":")" +
                                server_.url("/setup.exe") + R"(","signature":")" +
                                signer_.signature(package_) + R"("}}})",
                            "application/json");
        });
        server_.server().Get("/setup.exe", [this](const auto&, auto& res) {
            res.set_content(package_, "application/octet-stream");
        });
        server_.start();
    }
    // Also unsets the channel variable that a test may have set, so later tests start without it.
    ~UpdateCommands() override {
        ::unsetenv("TOVRIN_TEST_CA_FILE");
        ::unsetenv("TOVRIN_TEST_UPDATER_CONFIG");
        install_instrumentation({});
        controller::reset_health_state();
    }

    // The channel start_app puts in place: this server's manifest, the signer's public key and a
    // passive Windows install.
    json::Value channel() const {
        return {{"endpoints", {server_.url("/latest.json")}},
                {"pubkey", signer_.pubkey()},
                {"windows", {{"installMode", "passive"}}}};
    }

    // The application, with its configuration's update channel replaced when one is given.
    void start_app(std::optional<json::Value> updater) {
        auto context = shell::build_app_context({});
        ASSERT_TRUE(context);
        // With nullopt the context keeps the updater entry it was built with.
        if (updater) {
            context->config.plugins["updater"] = *updater;
        }
        shell::StateRegistry states;
        states.manage(updates::new_updates());
        app_ = std::make_unique<shell::AppHandle>(std::make_shared<shell::AppShared>(
            *std::move(context), layout_.paths(), std::move(states), main_, nullptr));
        sink_ = std::make_shared<shell::QueuedReplySink>(
            main_, [this](shell::Reply reply) { replies_.push_back(std::move(reply)); });
    }

    // Sends one call and waits for its answer.
    shell::Reply call(const std::string& name) {
        shell::Invocation invocation{name, json::Value::object(), shell::ReplyChannel(sink_),
                                     shell::Caller{true, "main", "main"}};
        // Immediate commands answer before dispatch_command returns.
        const std::size_t before = replies_.size();
        EXPECT_TRUE(dispatch_command(*app_, services_, invocation));
        // Downloads can take longer than other calls, so this waits up to 60 s.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (replies_.size() == before && std::chrono::steady_clock::now() < deadline) {
            main_.drain();
            std::this_thread::sleep_for(1ms);
        }
        return replies_.size() > before ? replies_.back() : shell::Reply{false, "(no answer)"};
    }

    // For example, status("idle", rest) gives {"enabled":true,"phase":"idle",...} with rest put in
    // place of the dots.
    static shell::Reply status(const char* phase, const char* rest) {
        return {true, std::string(R"({"enabled":true,"phase":")") + phase + "\"," + rest + "}"};
    }

    const test_support::TestSigner signer_;
    // Ten bytes for the first line and seven for the second: the 17 that "received" and "total"
    // report.
    const std::string package_ = "#!/bin/sh\nexit 0\n";
    test_support::HttpsServer server_;
    test_support::WindowsLayout layout_;
    runtime::MainQueue main_;
    std::unique_ptr<shell::AppHandle> app_;
    std::shared_ptr<shell::QueuedReplySink> sink_;
    std::vector<shell::Reply> replies_;
    Services services_;
};

TEST_F(UpdateCommands, CheckDownloadAndAnInstallThatCannotStopTheTunnel) {
    start_app(channel());
    EXPECT_EQ(
        call("update_status"),
        status("idle", R"("version":null,"notes":null,"received":0,"total":null,"error":null)"));
    EXPECT_EQ(call("check_update"),
              status("available", R"("version":"0.3.0","notes":"Новое",)"
                                  R"("received":0,"total":null,"error":null)"));
    const std::string downloaded = R"("version":"0.3.0","notes":"Новое","received":17,"total":17,)";
    EXPECT_EQ(call("download_update"), status("ready", (downloaded + R"("error":null)").c_str()));
    // Cancelling once the package is ready leaves it ready.
    EXPECT_EQ(call("cancel_update"), status("ready", (downloaded + R"("error":null)").c_str()));

    // The tunnel is up and the user refuses the elevation of the stop: the install fails before
    // anything is started, and the package stays for another try.
    fs::create_directories(layout_.runtime_dir());
    // A pid file naming this process makes the tunnel count as up, so the install must first stop
    // it.
    test_support::write_bytes(layout_.runtime_dir() / "windows-vpn.pid",
                              std::to_string(platform::current_process_id()));
    fs::path answer = layout_.elevated_powershell();
    answer += ".elevation";
    // The ".elevation" file next to the elevated PowerShell path holds "cancel", which the test
    // build takes as the user refusing elevation.
    test_support::write_bytes(answer, "cancel");
    const std::string refused =
        "Не удалось подтвердить отключение VPN. Обновление не установлено; отключите VPN и "
        "повторите.";
    EXPECT_EQ(call("install_update"), (shell::Reply{false, refused}));
    // The failure is kept in the status while the phase stays ready, so the same package can be
    // installed again.
    EXPECT_EQ(call("update_status"),
              status("ready", (downloaded + R"("error":")" + refused + "\"").c_str()));
}

TEST_F(UpdateCommands, TestBuildsTakeTheChannelFromTheEnvironmentOnly) {
    // The compiled-in channel as it stands: never asked in a test build.
    start_app(std::nullopt);
    // Without the variable, a test build reports updates as disabled even though the context keeps
    // its updater entry.
    EXPECT_EQ(call("check_update"),
              (shell::Reply{true, R"({"enabled":false,"phase":"disabled","version":null,)"
                                  R"("notes":null,"received":0,"total":null,"error":null})"}));

    ::setenv("TOVRIN_TEST_UPDATER_CONFIG", json::to_text(channel()).c_str(), 1);
    // The same app, with the channel now in the environment, finds 0.3.0.
    EXPECT_EQ(call("check_update"),
              status("available", R"("version":"0.3.0","notes":"Новое",)"
                                  R"("received":0,"total":null,"error":null)"));
}

}  // namespace
}  // namespace tovrin::app
