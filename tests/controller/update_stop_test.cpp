#include "controller/update_stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/numbers.hpp"
#include "common/text.hpp"
#include "controller/windows/controller_client.hpp"
#include "controller/windows/health.hpp"
#include "platform/platform.hpp"
#include "support/fake_clock.hpp"
#include "support/processes.hpp"
#include "support/windows_layout.hpp"
#include "test_hooks/elevation_answers.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::write_bytes;

constexpr const char* NOT_CONFIRMED =
    "Не удалось подтвердить отключение VPN. Обновление не установлено; отключите VPN и повторите.";

// The system's process primitives, counting the adapter checks and the elevated launches; a file
// beside an elevated program gives the prompt's answer. A test may act at either.
class CountingRunner : public ProcessRunner {
  public:
    Result<platform::Finished> run_to_end(const platform::Command& command) override {
        if (command.arguments.size() == 4 && command.arguments[2] == "-Command") {
            ++adapter_checks;
            last_check = command;
            if (on_adapter_check) {
                on_adapter_check();
            }
        }
        return ProcessRunner::run_to_end(command);
    }
    std::expected<std::optional<platform::Process>, std::uint32_t> launch_elevated(
        const fs::path& program, std::string_view parameters) override {
        ++launches;
        if (on_launch) {
            on_launch();
        }
        return answers.launch_elevated(program, parameters);
    }
    test_hooks::ElevationAnswers answers{ProcessRunner::system()};
    std::atomic<int> adapter_checks = 0;
    std::atomic<int> launches = 0;
    platform::Command last_check;
    std::function<void()> on_adapter_check;
    std::function<void()> on_launch;
};

// The system's clock, which a test can move on at once, as time passing in one step.
class JumpingClock : public Clock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now() + offset();
    }
    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(offset());
    }
    void sleep(std::chrono::nanoseconds duration) const override {
        std::this_thread::sleep_for(duration);
    }
    void jump(std::chrono::nanoseconds by) { offset_ += by.count(); }

  private:
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_.load()); }
    std::atomic<std::int64_t> offset_ = 0;
};

std::string outcome(const Result<>& result) {
    return result ? "confirmed" : result.error().message;
}

class UpdateStop : public ::testing::Test {
  protected:
    UpdateStop() {
        reset_health_state();
        deps_.processes = &runner_;
        deps_.clock = &clock_;
        fs::create_directories(layout_.runtime_dir());
    }
    ~UpdateStop() override { reset_health_state(); }

    // A real clock with short limits, for the cases where the controller is launched.
    void use_real_clock() {
        deps_.clock = &Clock::system();
        deps_.timings.update_stop_deadline = 800ms;
        deps_.timings.update_stop_pause = 50ms;
        deps_.timings.readiness_interval = 10ms;
        deps_.timings.request_deadline = 10s;
    }
    fs::path runtime(std::string_view name) const { return layout_.runtime_dir() / name; }
    std::string log() const {
        return fs::exists(runtime("health-events.jsonl"))
                   ? read_bytes(runtime("health-events.jsonl"))
                   : "";
    }

    test_support::WindowsLayout layout_;
    test_support::FakeClock clock_;
    CountingRunner runner_;
    ConnectionDependencies deps_{layout_.paths()};
};

TEST_F(UpdateStop, ATunnelAlreadyDownIsConfirmedInOneAttempt) {
    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), "confirmed");
    EXPECT_EQ(runner_.adapter_checks.load(), 1);
    EXPECT_EQ(runner_.launches.load(), 0);  // the controller is not contacted
    EXPECT_EQ(clock_.sleeps(), 0);
    EXPECT_EQ(log(), "");
    // The check as PowerShell is asked it: by bare name, hidden, the exact command text.
    EXPECT_EQ(runner_.last_check.program, "powershell.exe");
    EXPECT_TRUE(runner_.last_check.no_window);
    EXPECT_EQ(runner_.last_check.input, platform::Stdio::empty);
    EXPECT_EQ(runner_.last_check.arguments,
              (std::vector<std::string>{
                  "-NoProfile", "-NonInteractive", "-Command",
                  "$ErrorActionPreference='Stop'; if (@(Get-NetAdapter | Where-Object Name -eq "
                  "'TovrinVPN').Count -or @(Get-NetRoute | Where-Object InterfaceAlias -eq "
                  "'TovrinVPN').Count) { exit 1 }; exit 0"}));
}

TEST_F(UpdateStop, AnyTraceLeftBlocksUntilTheDeadline) {
    for (std::string_view name : TUNNEL_TRACE_FILES) {
        test_support::FakeClock clock;
        deps_.clock = &clock;
        runner_.adapter_checks = 0;
        // A PID file that names no running process: the status says down, the file stays.
        write_bytes(runtime(name), std::to_string(test_support::ended_process_id()));
        EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), NOT_CONFIRMED) << name;
        // Attempts at 0, 200, ..., 6000 ms after the stop phase.
        EXPECT_EQ(clock.sleeps(), 30) << name;
        EXPECT_EQ(clock.slept(), 6s) << name;
        EXPECT_EQ(runner_.adapter_checks.load(), 31) << name;
        fs::remove(runtime(name));
    }
    EXPECT_EQ(runner_.launches.load(), 0);
    deps_.clock = &clock_;
    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), "confirmed");
}

TEST_F(UpdateStop, AnAdapterLeftOrAFailingQueryBlocksUntilTheDeadline) {
    // The adapter of a tunnel that is gone, as the adapter check sees it; then a query that
    // cannot run (PowerShell answers 1 whatever it finds).
    test_support::write_bytes(layout_.adapter_marker(), "");
    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), NOT_CONFIRMED);
    EXPECT_EQ(clock_.slept(), 6s);
    EXPECT_EQ(runner_.adapter_checks.load(), 31);
    fs::remove(layout_.adapter_marker());
    ASSERT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), "confirmed");

    test_support::FakeClock clock;
    deps_.clock = &clock;
    layout_.control(layout_.bin_dir() / "powershell.exe", R"({"command_exit": 1})");
    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), NOT_CONFIRMED);
    EXPECT_EQ(clock.slept(), 6s);
}

TEST_F(UpdateStop, APowerShellThatCannotBeStartedFailsAtOnce) {
    fs::remove(layout_.bin_dir() / "powershell.exe");
    const auto saved = platform::environment_variable("PATH");
    ::setenv("PATH", layout_.bin_dir().c_str(), 1);
    const auto result = confirm_vpn_stopped_for_update(deps_);
    ::setenv("PATH", saved->c_str(), 1);
    EXPECT_EQ(outcome(result), NOT_CONFIRMED);
    EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(UpdateStop, ARefusedElevationIsTheSingleText) {
    use_real_clock();
    write_bytes(runtime("windows-vpn.pid"), std::to_string(platform::current_process_id()));
    fs::path answer = layout_.elevated_powershell();
    answer += ".elevation";
    write_bytes(answer, "cancel");
    mark_startup_degraded();
    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), NOT_CONFIRMED);
    EXPECT_EQ(runner_.launches.load(), 1);
    EXPECT_EQ(runner_.adapter_checks.load(), 0);
    EXPECT_EQ(log(), "");
    EXPECT_EQ(HEALTH_STATE.get().failures, 3);
}

TEST_F(UpdateStop, AStatusThatStaysConnectedBlocksUntilTheDeadline) {
    use_real_clock();
    // The unelevated status says connected; the launched controller keeps saying so after its
    // stop, though every file and the adapter are gone.
    layout_.control(layout_.controller_script(),
                    R"({"status_exit": 0, "replies": {"status": {"text": "ok\nconnected\n"}}})");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), NOT_CONFIRMED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
    // The adapter was asked about; how many attempts fit in the deadline depends on the
    // machine's load (the count on a fake clock is pinned above).
    EXPECT_GE(runner_.adapter_checks.load(), 1);
    // The stop itself went through: it was logged and the health record cleared.
    EXPECT_NE(log().find("\"event\":\"stopped\""), std::string::npos);
}

TEST_F(UpdateStop, ARunningTunnelIsStoppedAndConfirmedDown) {
    use_real_clock();
    fs::copy_file(fs::path(TOVRIN_FIXTURES_DIR) / "controller" / "windows-vpn.json",
                  runtime("windows-vpn.json"));
    ASSERT_TRUE(run_controller_command(deps_, "start"));
    const auto core =
        parse_u32_decimal(text::trim_white_space(read_bytes(runtime("windows-vpn.pid"))));
    ASSERT_TRUE(core && platform::is_process_alive(*core));
    ASSERT_TRUE(fs::exists(layout_.adapter_marker()));
    mark_startup_degraded();

    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), "confirmed");
    EXPECT_FALSE(fs::exists(runtime("windows-vpn.pid")));
    EXPECT_FALSE(platform::is_process_alive(*core));
    EXPECT_FALSE(fs::exists(layout_.adapter_marker()));
    EXPECT_NE(log().find("\"event\":\"stopped\""), std::string::npos);
    EXPECT_EQ(HEALTH_STATE.get(), HealthState{});
    EXPECT_EQ(runner_.launches.load(), 1);  // the controller that started it did the stop
}

TEST_F(UpdateStop, AStopThatTookLongStillGetsTheWholeConfirmationWindow) {
    use_real_clock();
    JumpingClock clock;
    deps_.clock = &clock;
    // The tunnel is up, and the user answers the elevation prompt for the stop only after ten
    // confirmation windows; a trace that stays keeps the confirmation going to its deadline.
    layout_.control(layout_.controller_script(), R"({"status_exit": 0})");
    runner_.on_launch = [&] { clock.jump(10 * deps_.timings.update_stop_deadline); };
    write_bytes(runtime("macos-dns-state"), "");
    std::optional<std::chrono::steady_clock::time_point> first_check;
    runner_.on_adapter_check = [&] {
        if (!first_check) {
            first_check = std::chrono::steady_clock::now();
        }
    };
    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), NOT_CONFIRMED);
    EXPECT_EQ(runner_.launches.load(), 1);
    ASSERT_TRUE(first_check.has_value());
    // Attempts went on for the whole window after the stop, not one alone.
    EXPECT_GE(std::chrono::steady_clock::now() - *first_check,
              deps_.timings.update_stop_deadline - deps_.timings.update_stop_pause);
    EXPECT_GE(runner_.adapter_checks.load(), 2);
    EXPECT_NE(log().find("\"event\":\"stopped\""), std::string::npos);
}

TEST_F(UpdateStop, AStatusThatFailsAfterTheStopFailsTheStop) {
    use_real_clock();
    // Up before the stop (the unelevated status); the controller's status answer after the stop
    // is an error. From the first adapter check on it answers as it should, so a confirmation
    // that went on would succeed.
    layout_.control(layout_.controller_script(),
                    R"({"status_exit": 0, "replies": {"status": {"text": "error\nнет связи\n"}}})");
    runner_.on_adapter_check = [&] { layout_.control(layout_.controller_script(), "{}"); };
    EXPECT_EQ(outcome(confirm_vpn_stopped_for_update(deps_)), NOT_CONFIRMED);
    EXPECT_EQ(runner_.launches.load(), 1);
    EXPECT_EQ(runner_.adapter_checks.load(), 0);
    // The stop itself went through.
    EXPECT_NE(log().find("\"event\":\"stopped\""), std::string::npos);
}

}  // namespace
}  // namespace tovrin::controller
