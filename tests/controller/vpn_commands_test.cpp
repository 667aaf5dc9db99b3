/*
 * Tests the controller's VPN commands (status query, ensure-disconnected, stop) and the ticket
 * lock that orders them. The fixture builds a fake Windows layout: JSON written beside the
 * controller script steers its answers, and an answer file beside an elevated program plays the
 * elevation prompt. Because the health record is a global, each test resets it on entry and exit.
 * Results are turned into single strings by describe and compared with the exact user-facing
 * texts. The health-events log shows whether a stop went through.
 */
#include "controller/vpn_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller_lock.hpp"
#include "platform/platform.hpp"
#include "status_text.hpp"
#include "support/processes.hpp"
#include "support/windows_layout.hpp"
#include "test_hooks/elevation_answers.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::write_bytes;

// Turns a result into one string, so a test checks kind and text in one comparison.
std::string describe(const Result<>& result) {
    return result ? "success" : "error: " + result.error().message;
}

// The lock is held before any waiter starts, so all three queue behind it and none can run early.
TEST(ControllerLock, WaitersAreServedInTheOrderTheyAsked) {
    TicketLock lock;
    auto held = lock.lock();
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            auto guard = lock.lock();
            std::lock_guard record(order_mutex);
            order.push_back(i);
        });
        // The next one asks only once this one waits.
        while (lock.waiting() < static_cast<std::uint64_t>(i) + 1) {
            // Spawning the next waiter only after waiting() counts this one makes the queue order
            // equal to i.
            std::this_thread::sleep_for(1ms);
        }
    }
    // Gives a waiter that wrongly got past the held lock time to record itself, so an empty order
    // means none did.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(order.empty());
    held.release();
    // Clearing the vector joins the jthreads, so every waiter has recorded itself before order is
    // checked.
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Once all are served no ticket is left waiting.
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(ControllerLock, AGuardMayBeReleasedOnAnotherThread) {
    auto guard = lock_controller();
    // The guard is moved into another thread and released there; the lock must then be free to
    // everyone.
    std::thread([moved = std::move(guard)]() mutable { moved.release(); }).join();
    // The moved-from guard holds nothing.
    EXPECT_FALSE(guard.holds());  // NOLINT(bugprone-use-after-move)
    // Taking the lock on yet another thread, with a bounded wait, turns a lock still held into a
    // failure rather than a hang.
    auto again = std::async(std::launch::async, [] { return lock_controller().holds(); });
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(again.get());
}

class VpnCommands : public ::testing::Test {
  protected:
    // A short readiness interval keeps controller launches fast; the 10 s request deadline leaves
    // room on a loaded machine.
    VpnCommands() {
        reset_health_state();
        deps_.processes = &answers_;
        deps_.timings.readiness_interval = 10ms;
        deps_.timings.request_deadline = 10s;
        fs::create_directories(layout_.runtime_dir());
    }
    ~VpnCommands() override { reset_health_state(); }

    // Writes the JSON that steers the fake controller script; "{}" returns it to its plain
    // behaviour, in which the tunnel is down.
    void control_controller(std::string_view json) {
        layout_.control(layout_.controller_script(), json);
    }
    std::string log() const {
        const fs::path file = layout_.runtime_dir() / "health-events.jsonl";
        return fs::exists(file) ? read_bytes(file) : "";
    }

    test_support::WindowsLayout layout_;
    // The elevation prompt's answer comes from beside the program.
    test_hooks::ElevationAnswers answers_{ProcessRunner::system()};
    ConnectionDependencies deps_{layout_.paths()};
};

TEST_F(VpnCommands, ASecondStatusQueryIsRefusedWhileOneRuns) {
    // A status run that says when it has started, and takes a while.
    struct SignallingRunner : ProcessRunner {
        Result<platform::Finished> run_to_end(const platform::Command& command) override {
            started.set_value();
            return ProcessRunner::run_to_end(command);
        }
        std::promise<void> started;
    } runner;
    ConnectionDependencies slow = deps_;
    slow.processes = &runner;
    control_controller(R"({"status_delay_ms": 500})");
    auto first = std::async(std::launch::async, [&] { return vpn_status(slow); });
    // The promise is fulfilled inside the first query's process run, so the second query below is
    // made while the first is certainly in progress.
    runner.started.get_future().wait();

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(vpn_status(deps_)), "error: Проверка состояния VPN уже выполняется");
    // The refusal comes at once, not after the first query's 500 ms delay.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms);  // at once

    EXPECT_EQ(describe(first.get()), "not connected: Не подключено");
    // The next query gets the product's deadline: a slow start of the script under a loaded
    // machine must not pass for another hang.
    deps_.timings.request_deadline = timings::Controller{}.request_deadline;
    control_controller("{}");
    EXPECT_EQ(describe(vpn_status(deps_)), "not connected: Не подключено");
}

TEST_F(VpnCommands, AStatusTaskThatDoesNotCompleteReleasesTheLock) {
    // A pool that drops the task unrun, and a query that throws.
    struct ThrowingRunner : ProcessRunner {
        Result<platform::Finished> run_to_end(const platform::Command&) override {
            throw std::runtime_error("broken");
        }
    } throwing;
    ConnectionDependencies dropping = deps_;
    // This runner drops the task without running it.
    dropping.run_blocking = [](const std::function<void()>&) {};
    ConnectionDependencies failing = deps_;
    failing.processes = &throwing;
    // The default runner where no thread can be started.
    ConnectionDependencies no_thread = deps_;
    // Here a runner that cannot start a thread reports "none", so the task never runs.
    no_thread.run_blocking = [](std::function<void()> task) {
        run_on_thread_from([](std::move_only_function<void()>) -> Result<> { return fail("none"); },
                           std::move(task));
    };

    // Each way a status task fails to finish must give the same error text, for both the query and
    // the ensure-disconnected check.
    for (const ConnectionDependencies* deps : {&dropping, &failing, &no_thread}) {
        EXPECT_EQ(describe(vpn_status(*deps)),
                  "error: Не удалось завершить проверку состояния VPN");
        EXPECT_EQ(describe(ensure_vpn_disconnected(*deps)),
                  "error: Не удалось проверить состояние VPN");
    }
    // A plain query still works afterwards, so none of the failures left the query marked as
    // running.
    EXPECT_EQ(describe(vpn_status(deps_)), "not connected: Не подключено");
}

TEST_F(VpnCommands, TheHealthMessageIsShownOnlyWhileTheTunnelIsUp) {
    mark_startup_degraded();
    EXPECT_EQ(describe(vpn_status(deps_)), "not connected: Не подключено");
    // The current process's id stands for a live tunnel core, so the status reads connected and
    // the degraded-health text appears.
    write_bytes(layout_.runtime_dir() / "windows-vpn.pid",
                std::to_string(platform::current_process_id()));
    EXPECT_EQ(describe(vpn_status(deps_)), "connected: Связь нестабильна — VPN остаётся включён");
}

TEST_F(VpnCommands, EnsureDisconnected) {
    EXPECT_EQ(describe(ensure_vpn_disconnected(deps_)), "success");

    write_bytes(layout_.runtime_dir() / "windows-vpn.pid",
                std::to_string(platform::current_process_id()));
    EXPECT_EQ(describe(ensure_vpn_disconnected(deps_)),
              "error: Сначала отключите VPN, затем измените подписку или сервер.");

    // The query's own error, not the request to disconnect.
    control_controller(R"({"status_exit": 1, "status_stderr": "сбой запроса"})");
    // With the query failing, its stderr text is returned instead of the request to disconnect.
    EXPECT_EQ(describe(ensure_vpn_disconnected(deps_)), "error: сбой запроса");
}

TEST_F(VpnCommands, StopWhileDownStillStopsLogsAndClearsTheHealthRecord) {
    // Three failures are recorded first, so the test can see the stop clear them.
    mark_startup_degraded();
    EXPECT_EQ(describe(stop_vpn(deps_)), "not connected: Не подключено");
    EXPECT_EQ(HEALTH_STATE.get(), HealthState{});
    EXPECT_NE(log().find("\"event\":\"stopped\""), std::string::npos) << log();
    // The ready file shows the controller was launched even though the tunnel was already down.
    EXPECT_TRUE(fs::exists(layout_.runtime_dir() / "windows-controller.ready"));
}

TEST_F(VpnCommands, AFailedStopChangesNothing) {
    fs::path answer = layout_.elevated_powershell();
    answer += ".elevation";
    // The answer file beside the elevated PowerShell cancels the prompt, so the stop never runs.
    write_bytes(answer, "cancel");
    mark_startup_degraded();
    EXPECT_EQ(describe(stop_vpn(deps_)), "error: Запрос прав администратора отменён");
    EXPECT_EQ(log(), "");
    // The three failures set by mark_startup_degraded remain.
    EXPECT_EQ(HEALTH_STATE.get().failures, 3);
}

TEST_F(VpnCommands, AStatusErrorAfterTheStopIsTheAnswer) {
    control_controller(R"({"replies": {"status": {"text": "garbage"}}})");
    // The stop itself succeeded, as the logged event shows, but an unparsable status reply after
    // it becomes the command's answer.
    EXPECT_EQ(describe(stop_vpn(deps_)), "error: Некорректный ответ системного контроллера");
    EXPECT_NE(log().find("\"event\":\"stopped\""), std::string::npos);
}

TEST_F(VpnCommands, AStatusRunThatHangsDoesNotHoldLaterQueries) {
    // A 500 ms deadline against a 60 s script delay forces the timeout path.
    deps_.timings.request_deadline = 500ms;
    control_controller(R"({"status_delay_ms": 60000})");
    EXPECT_EQ(describe(vpn_status(deps_)),
              "error: Проверка состояния VPN не завершилась вовремя. Состояние неизвестно.");
    // The next query gets the product's deadline: a slow start of the script under a loaded
    // machine must not pass for another hang.
    deps_.timings.request_deadline = timings::Controller{}.request_deadline;
    control_controller("{}");
    EXPECT_EQ(describe(vpn_status(deps_)), "not connected: Не подключено");
}

TEST_F(VpnCommands, StatusIsAnsweredWhileAnotherOperationHoldsTheLock) {
    // Status must not need the controller lock; the bounded wait below catches a query that blocks
    // on it.
    auto held = lock_controller();
    auto status = std::async(std::launch::async, [&] { return vpn_status(deps_); });
    ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(describe(status.get()), "not connected: Не подключено");
}

TEST_F(VpnCommands, StopHoldsTheLockThroughItsStatusQuery) {
    // The stop is answered at once, the status query after a while.
    constexpr auto STATUS_DELAY = 1500ms;
    // Only the status reply is delayed, so the stop is logged at once and the 1500 ms is spent
    // inside the status query.
    control_controller(R"({"replies": {"status": {"delay_ms": 1500}}})");
    auto stop = std::async(std::launch::async, [&] { return stop_vpn(deps_); });

    // From the moment "stopped" is logged the stop is in its status query; the lock stays with it
    // until the query has ended.
    ASSERT_TRUE(test_support::eventually(
        [&] { return log().find("\"event\":\"stopped\"") != std::string::npos; }, 20s));
    const auto seen = std::chrono::steady_clock::now();
    auto next = lock_controller();
    // Half the delay leaves slack for time that had already passed before the log was read.
    EXPECT_GE(std::chrono::steady_clock::now() - seen, STATUS_DELAY / 2);
    next.release();
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(describe(stop.get()), "not connected: Не подключено");
}

TEST_F(VpnCommands, StopWaitsForTheOperationHoldingTheLock) {
    auto connect = lock_controller();
    auto stop = std::async(std::launch::async, [&] { return stop_vpn(deps_); });
    // The stop waits on the held lock. The missing ready file shows the controller was not
    // launched meanwhile.
    EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(layout_.runtime_dir() / "windows-controller.ready"));

    connect.release();
    ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(describe(stop.get()), "not connected: Не подключено");
}

}  // namespace
}  // namespace tovrin::controller
