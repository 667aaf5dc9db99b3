/*
 * Drives install_update against a fixture whose controller lock, VPN confirmation, task runner,
 * installer and restart are lambdas that append notes, so each test can compare the exact order of
 * steps. Every test starts with a package signed by signer_ already downloaded, which puts the
 * Updates state in the ready phase. The tests cover three groups of failures. Some refusals must
 * happen before any lock is taken. Failures after the locks must fall back to ready and keep the
 * package. A task that never runs or throws must still free both locks. A last test has an install
 * contending with a connection operation that holds the controller lock.
 */
#include "updates/update_install.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller_lock.hpp"
#include "support/minisign_signer.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "update_channel_server.hpp"

namespace tovrin::updates {
namespace {

using namespace std::chrono_literals;
using test_support::TestSigner;

constexpr const char* NOT_CONFIRMED =
    "Не удалось подтвердить отключение VPN. Обновление не установлено; отключите VPN и повторите.";
constexpr const char* INSTALL_FAILED = "Не удалось установить обновление. Попробуйте ещё раз.";

// A 17-byte package: 9 bytes for the shebang line, a newline, 6 for the exit line and a final
// newline. This is where "install 0.3.0 17 bytes" in the expected notes comes from.
const std::string PACKAGE = "#!/bin/sh\nexit 0\n";

// Turns a result into one comparable string, "no error" on success and the error message
// otherwise, so expectations can use plain string equality.
std::string outcome(const Result<>& result) {
    return result ? "no error" : result.error().message;
}

// The install's surroundings as fakes that write down what is asked of them, in order.
class UpdateInstall : public ::testing::Test {
  public:
    UpdateInstall() {
        context_ = test::local_context(test::channel({"https://127.0.0.1:9/latest.json"}, signer_));
        // The returned pointer aliases the guard's address, but its deleter holds the shared
        // guard, so the controller lock lasts exactly as long as install_update keeps the pointer.
        // Before releasing, the deleter notes whether the operation lock can be taken at that
        // moment, which lets tests check the order in which the two locks are freed.
        context_.lock_controller = [this] {
            auto guard = std::make_shared<controller::ControllerGuard>(controller_.lock());
            note("controller locked");
            return std::shared_ptr<void>(guard.get(), [this, guard](void*) mutable {
                note(std::string("controller released, operation lock ") +
                     (OperationLock::try_lock(updates_.operation_lock) ? "free" : "held"));
                guard->release();
            });
        };
        context_.confirm_vpn_stopped = [this]() -> Result<> {
            // Recording the phase here shows whether install_update switched to installing before
            // asking about the VPN.
            note("confirm while " + std::string(phase_text(updates_.current_status().phase)));
            return confirmed_ ? Result<>() : fail(NOT_CONFIRMED);
        };
        // Each blocking task runs on a detached thread, so notes can arrive from another thread;
        // that is why note() and notes() take mutex_.
        context_.run_blocking = [](std::function<void()> task) {
            (void)platform::start_detached_thread(std::move(task));
        };
        context_.install = [this](const UpdateRecord& record, const Package& package) -> Result<> {
            note("install " + record.version + " " + std::to_string(package->size()) + " bytes");
            return installed_ ? Result<>() : fail("the installer did not start");
        };
        // Restart always fails, so even a successful install ends in INSTALL_FAILED and the tests
        // see the path that follows a started installer.
        context_.restart = [this]() -> Result<> {
            note("restart");
            return fail("cannot restart");
        };
        // Leaves updates_ in the ready phase, holding PACKAGE with a valid signature from signer_.
        downloaded(PACKAGE, signer_.signature(PACKAGE));
    }

    // Walks updates_ through the real sequence of check, recorded result, download start and
    // finish instead of setting state directly. Called again, it replaces the record and package,
    // which is how a case swaps in a tampered package.
    void downloaded(const std::string& bytes, const std::string& signature) {
        UpdateRecord record;
        record.version = "0.3.0";
        record.download_url = "https://updates.example/setup.exe";
        record.signature = signature;
        updates_.set_checking();
        updates_.record_check_result(std::optional(record));
        auto [sender, receiver] = cancel_channel();
        updates_.begin_download(std::move(sender));
        updates_.finish_download(PackageBytes::copy_of(bytes));
    }

    void note(const std::string& line) {
        std::lock_guard lock(mutex_);
        notes_.push_back(line);
    }
    std::vector<std::string> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    std::string phase_error() const {
        const UpdateStatus status = updates_.current_status();
        return std::string(phase_text(status.phase)) + " " + status.error.value_or("-");
    }

    const TestSigner signer_;
    UpdateContext context_;
    Updates updates_;
    controller::TicketLock controller_;
    // By default the VPN is confirmed down and the installer fails, so an unarranged install
    // reaches the installer and returns INSTALL_FAILED.
    bool confirmed_ = true;
    bool installed_ = false;
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

TEST_F(UpdateInstall, RefusalsBeforeAnythingIsLocked) {
    struct Case {
        const char* name;
        std::function<void(UpdateInstall&)> arrange;
        std::string expected;
    };
    // Holds the guard taken by the first case so install_update finds the operation lock busy; it
    // is reset after each case.
    std::optional<OperationLock::Guard> busy;
    const std::vector<Case> cases{
        {"another update operation",
         [&busy](UpdateInstall& t) { busy = OperationLock::try_lock(t.updates_.operation_lock); },
         "Обновление уже выполняется"},
        {"no update channel", [](UpdateInstall& t) { t.context_.plugins = {}; },
         "Канал обновлений пока недоступен"},
        {"an invalid channel",
         [](UpdateInstall& t) { t.context_.plugins = test::channel({"http://a.example/"}); },
         "Некорректный адрес обновлений"},
        {"the key changed since the download",
         [](UpdateInstall& t) {
             t.context_.plugins = test::channel({"https://a.example/"}, TestSigner(3));
         },
         "Подпись обновления недействительна. Установка отменена."},
        {"the package no longer matches its signature",
         [](UpdateInstall& t) { t.downloaded(PACKAGE + "tampered", t.signer_.signature(PACKAGE)); },
         "Подпись обновления недействительна. Установка отменена."},
    };
    // Each case must be refused with the state still ready and no error, nothing noted, and the
    // operation lock free afterwards. The context and package are then restored for the next case.
    for (const Case& c : cases) {
        UpdateInstall& t = *this;
        const UpdateContext saved = t.context_;
        c.arrange(t);
        EXPECT_EQ(outcome(install_update(t.context_, t.updates_)), c.expected) << c.name;
        EXPECT_EQ(t.phase_error(), "ready -") << c.name;
        EXPECT_TRUE(t.notes().empty()) << c.name;  // nothing locked, stopped or installed
        busy.reset();
        EXPECT_TRUE(OperationLock::try_lock(t.updates_.operation_lock)) << c.name;
        t.context_ = saved;
        // Downloads again because the tampered case replaced the held package.
        t.downloaded(PACKAGE, t.signer_.signature(PACKAGE));
    }

    // A fresh Updates holds no package, so the install is refused and the phase stays idle.
    Updates nothing_downloaded;
    EXPECT_EQ(outcome(install_update(context_, nothing_downloaded)),
              "Сначала скачайте и проверьте обновление");
    EXPECT_EQ(nothing_downloaded.current_status().phase, UpdatePhase::idle);
}

TEST_F(UpdateInstall, FailuresAfterTheLocksReturnToReady) {
    struct Case {
        const char* name;
        bool confirmed;
        bool installed;
        std::string expected;
        std::vector<std::string> notes;
    };
    // In every case the controller is released while the operation lock is still held, so the
    // operation lock is freed last.
    const std::string released = "controller released, operation lock held";
    const std::vector<Case> cases{
        {"tunnel not confirmed down",
         false,
         false,
         NOT_CONFIRMED,
         {"controller locked", "confirm while installing", released}},
        {"installer not started",
         true,
         false,
         INSTALL_FAILED,
         {"controller locked", "confirm while installing", "install 0.3.0 17 bytes", released}},
        {"the component came back",
         true,
         true,
         INSTALL_FAILED,
         {"controller locked", "confirm while installing", "install 0.3.0 17 bytes", "restart",
          released}},
    };
    // The three cases stop at successively later steps: before the installer, at the installer,
    // and after a restart that fails.
    for (const Case& c : cases) {
        notes_.clear();
        confirmed_ = c.confirmed;
        installed_ = c.installed;
        EXPECT_EQ(outcome(install_update(context_, updates_)), c.expected) << c.name;
        EXPECT_EQ(notes(), c.notes) << c.name;
        EXPECT_EQ(phase_error(), "ready " + c.expected) << c.name;
        // The package and the record are still held: the install can be tried again at once.
        ASSERT_TRUE(updates_.downloaded_update()) << c.name;
        EXPECT_EQ(updates_.downloaded_update()->second->view(), PACKAGE);
        EXPECT_TRUE(OperationLock::try_lock(updates_.operation_lock)) << c.name;
        // No thread is left queued on the controller lock.
        EXPECT_EQ(controller_.waiting(), 0u);
    }
}

TEST_F(UpdateInstall, ATaskThatDoesNotCompleteReleasesBothLocks) {
    const std::vector<std::function<void(std::function<void()>)>> pools{
        [](const std::function<void()>&) {},  // drops the task unrun
        [](const std::function<void()>& task) { std::thread(task).join(); },
    };
    // The confirm step throws, and the two pools either never run the task or run it on a joined
    // thread. In both cases install_update must report its own failure message, return to ready
    // and free both locks.
    context_.confirm_vpn_stopped = []() -> Result<> { throw std::runtime_error("fault"); };
    for (const auto& pool : pools) {
        context_.run_blocking = pool;
        EXPECT_EQ(outcome(install_update(context_, updates_)), "Не удалось завершить установку");
        EXPECT_EQ(phase_error(), "ready Не удалось завершить установку");
        EXPECT_TRUE(OperationLock::try_lock(updates_.operation_lock));
        auto again = controller_.lock();  // would wait for ever if still held
        EXPECT_TRUE(again.holds());
    }
}

TEST_F(UpdateInstall, WaitsForTheConnectionOperationAndRefusesASecondInstall) {
    // The test holds the controller lock as a connection operation would; the async install then
    // queues on it, which waiting() reports as 1.
    auto connect = controller_.lock();
    auto install =
        std::async(std::launch::async, [this] { return install_update(context_, updates_); });
    ASSERT_TRUE(test_support::eventually([&] { return controller_.waiting() == 1; }));
    EXPECT_EQ(phase_error(), "ready -");  // unchanged while it waits
    // The waiting install already holds the operation lock, so a second install is refused at once
    // instead of queuing behind it.
    EXPECT_EQ(outcome(install_update(context_, updates_)), "Обновление уже выполняется");
    connect.release();
    ASSERT_EQ(install.wait_for(10s), std::future_status::ready);
    // installed_ is false by default, so once unblocked the install reaches the installer and
    // fails.
    EXPECT_EQ(outcome(install.get()), INSTALL_FAILED);
    // Index 0 is the controller-locked note; the confirm after it already sees the installing
    // phase.
    EXPECT_EQ(notes()[1], "confirm while installing");
}

// The updater component itself, failing to write the package: nothing is started and the
// program goes on, ready to try again.
TEST_F(UpdateInstall, TheRealComponentFailingLeavesThePackageHeld) {
    test_support::TempDir dir;
    context_.install = [&dir](const UpdateRecord& record, const Package& package) {
        shell::updater::InstallOptions options;
        // A directory that does not exist under the temporary one, so the real installer cannot
        // write the package.
        options.temp_parent = dir / "missing";
        // Reaching this clean-up on a failed install fails the test.
        options.exit_cleanup = [] { ADD_FAILURE() << "clean-up after a failed install"; };
        return shell::updater::install({}, record, package->view(), options);
    };
    EXPECT_EQ(outcome(install_update(context_, updates_)), INSTALL_FAILED);
    EXPECT_EQ(phase_error(), std::string("ready ") + INSTALL_FAILED);
    EXPECT_TRUE(updates_.downloaded_update());
}

}  // namespace
}  // namespace tovrin::updates
