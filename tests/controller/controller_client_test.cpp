/*
 * Drives run_controller_command and query_vpn_status against a scripted controller in a
 * test_support::WindowsLayout, on a POSIX host where the controller script runs as an ordinary
 * process. The fixture wires a CountingRunner in as the process primitives, shortens the readiness
 * poll and creates the runtime directory. Tests script the controller by writing control JSON
 * beside its script, then check returned messages, launch counts and the runtime directory's PID,
 * readiness, request and reply files. A start or stop brings up an elevated controller once, and
 * later exchanges reuse it: each writes one request file under CONTROLLER_REQUEST_LOCK and reads a
 * reply named after the request's id. With no ready controller, a status query comes from an
 * unelevated run instead.
 */
#include "controller/windows/controller_client.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/numbers.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "controller/request/controller_request.hpp"
#include "net.hpp"
#include "platform/platform.hpp"
#include "status_text.hpp"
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

// Expected whenever an exchange passes its request deadline: no reply came, the reply was not
// UTF-8, a leftover request went unanswered, or the request lock was held elsewhere.
const std::string TIMEOUT =
    "Контроллер VPN не ответил вовремя. Состояние неизвестно; повторите отключение или закройте "
    "Tovrin VPN.";

// The system's process primitives, with the elevated launches counted and the prompt's answer
// read from beside the program.
class CountingRunner : public ProcessRunner {
  public:
    // Counts and records before delegating, so a cancelled or failed launch still raises the
    // count. Tests that expect no launch rely on this to prove nothing was attempted.
    std::expected<std::optional<platform::Process>, std::uint32_t> launch_elevated(
        const fs::path& program, std::string_view parameters) override {
        ++launches;
        last_parameters = std::string(parameters);
        return answers_.launch_elevated(program, parameters);
    }
    std::atomic<int> launches = 0;
    std::string last_parameters;

  private:
    test_hooks::ElevationAnswers answers_{ProcessRunner::system()};
};

// The id a PID file names, or nothing.
std::optional<std::uint32_t> pid_in(const fs::path& file) {
    auto text = platform::read_file(file);
    if (!text) {
        return std::nullopt;
    }
    return parse_u32_decimal(text::trim_white_space(*text));
}

// Each test gets a fresh layout, a counting runner and a free loopback port for the bridge. The 10
// ms readiness interval keeps polling quick, and the 10 s request deadline leaves replies ample
// time.
class ControllerClient : public ::testing::Test {
  protected:
    ControllerClient() {
        deps_.processes = &runner_;
        deps_.timings.readiness_interval = 10ms;
        deps_.timings.request_deadline = 10s;
        // Lets tests write configurations, PID files and leftover requests there before any
        // controller has been launched.
        fs::create_directories(layout_.runtime_dir());
    }

    // A fixture configuration, its bridge port moved to one that is free now, as the client
    // would choose it.
    void install_config(std::string_view name) {
        // Parses the fixture strictly and rewrites one port so that both configurations agree. In
        // windows-vpn.json it is the first outbound's server_port; in the bridge configuration it
        // is the first inbound's port.
        auto config =
            json::parse_strict(read_bytes(fs::path(TOVRIN_FIXTURES_DIR) / "controller" / name));
        ASSERT_TRUE(config.has_value()) << name;
        const auto pointer =
            name == "windows-vpn.json" ? "/outbounds/0/server_port" : "/inbounds/0/port";
        config->value[json::Value::json_pointer(pointer)] = bridge_port_;
        write_bytes(layout_.runtime_dir() / name, json::to_text(config->value));
    }
    // The control JSON steers the controller script, for example {"never_ready": true} or scripted
    // replies per command.
    void control_controller(std::string_view json) {
        layout_.control(layout_.controller_script(), json);
    }
    void answer_elevation(std::string_view answer) {
        fs::path file = layout_.elevated_powershell();
        file += ".elevation";
        write_bytes(file, answer);
    }
    // Maps success to the literal "(success)", so that successful and failing calls compare as one
    // string and a failure prints its message.
    std::string error_of(const Result<>& result) {
        return result ? std::string("(success)") : result.error().message;
    }
    fs::path runtime(std::string_view name) const { return layout_.runtime_dir() / name; }

    test_support::WindowsLayout layout_;
    CountingRunner runner_;
    // Declared after layout_ because members initialise in declaration order, and this one takes
    // the layout's paths.
    ConnectionDependencies deps_{layout_.paths()};
    // Initialised last. It is 0 when no free loopback port is found.
    std::uint16_t bridge_port_ = standins::net::free_loopback_port().value_or(0);
};

TEST_F(ControllerClient, StartStatusAndStopThroughTheElevatedController) {
    install_config("windows-vpn.json");
    install_config("windows-xray-bridge.json");

    // Configurations are installed first; start launches the elevated controller, which brings up
    // both cores.
    ASSERT_EQ(error_of(run_controller_command(deps_, "start")), "(success)");
    EXPECT_EQ(runner_.launches, 1);
    // The paths with blanks and Cyrillic letters reach the controller whole.
    EXPECT_EQ(runner_.last_parameters,
              "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"" +
                  layout_.controller_script().string() + "\" serve \"" +
                  layout_.runtime_dir().string() + "\" " +
                  std::to_string(platform::current_process_id()));
    // After start, both PID files name live processes: the VPN core and the bridge.
    const auto vpn = pid_in(runtime("windows-vpn.pid"));
    const auto bridge = pid_in(runtime("windows-xray-bridge.pid"));
    ASSERT_TRUE(vpn && bridge);
    EXPECT_TRUE(platform::is_process_alive(*vpn));
    EXPECT_TRUE(platform::is_process_alive(*bridge));
    // The running controller answers status with the connected form.
    EXPECT_EQ(describe(query_vpn_status(deps_)), describe((VpnStatus{true, "Подключено"})));

    ASSERT_EQ(error_of(run_controller_command(deps_, "stop")), "(success)");
    EXPECT_EQ(runner_.launches, 1);  // the ready controller is used again
    // Stop removes both PID files and ends both processes it named.
    EXPECT_FALSE(fs::exists(runtime("windows-vpn.pid")));
    EXPECT_FALSE(fs::exists(runtime("windows-xray-bridge.pid")));
    EXPECT_FALSE(platform::is_process_alive(*vpn));
    EXPECT_FALSE(platform::is_process_alive(*bridge));
    EXPECT_EQ(describe(query_vpn_status(deps_)), describe((VpnStatus{false, "Не подключено"})));

    // Every reply has been taken and deleted; the request went.
    for (const auto& entry : fs::directory_iterator(layout_.runtime_dir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("windows-controller.response"))
            << entry.path();
    }
}

// Without installed configurations, start fails. The controller's own message, including the
// missing file's full path, reaches the caller unchanged.
TEST_F(ControllerClient, TheControllersErrorTextIsPassedOn) {
    // No windows-vpn.json: the controller refuses to start.
    EXPECT_EQ(error_of(run_controller_command(deps_, "start")),
              "Нет конфигурации VPN: " + runtime("windows-vpn.json").string());
}

TEST_F(ControllerClient, ReplyForms) {
    struct Case {
        const char* name;
        std::string status_reply;  // the "replies" entry for "status"
        bool short_deadline;
        Result<VpnStatus> expected;
    };
    // The cases show how replies are parsed. The first line must be exactly "ok" or "error", so a
    // leading blank is malformed. After "ok", the second line must be "connected" or
    // "disconnected" in lowercase. A byte-order mark and CRLF line ends are accepted. Error lines
    // are joined with "\n" with their CR removed, and an error with no text gets a generic
    // message. A reply that is not UTF-8 counts as no reply and runs to the deadline.
    const Case cases[] = {
        {"byte-order mark and CRLF", R"({"hex": "efbbbf6f6b0d0a636f6e6e65637465640d0a"})", false,
         VpnStatus{true, "Подключено"}},
        {"disconnected", R"({"text": "ok\ndisconnected"})", false,
         VpnStatus{false, "Не подключено"}},
        {"capital C", R"({"text": "ok\nConnected\n"})", false,
         fail("Некорректное состояние системного контроллера")},
        {"no second line", R"({"text": "ok\n"})", false,
         fail("Некорректное состояние системного контроллера")},
        {"error without text", R"({"text": "error\n"})", false,
         fail("Системный контроллер не выполнил команду")},
        {"error with two lines", R"({"text": "error\nпервая\r\nвторая\n"})", false,
         fail("первая\nвторая")},
        {"leading blank", R"({"text": " ok\nconnected\n"})", false,
         fail("Некорректный ответ системного контроллера")},
        {"empty", R"({"text": ""})", false, fail("Некорректный ответ системного контроллера")},
        {"not UTF-8", R"({"hex": "6f6b0a636f6e6e6563746564ff"})", true, fail(TIMEOUT)},
        {"never answered", R"({"none": true})", true, fail(TIMEOUT)},
        {"controller ends", R"({"exit": true})", false,
         fail("Системный контроллер VPN неожиданно остановился")},
    };
    for (const Case& c : cases) {
        test_support::WindowsLayout layout;
        ConnectionDependencies deps{layout.paths()};
        deps.timings.readiness_interval = 10ms;
        deps.timings.request_deadline = 10s;
        // A stop on an empty runtime succeeds and leaves a ready controller. This makes the
        // following status go to the controller's scripted reply rather than the unelevated run.
        ASSERT_TRUE(run_controller_command(deps, "stop")) << c.name;
        // Written after the launch, yet it still governs the status reply.
        layout.control(layout.controller_script(),
                       "{\"replies\": {\"status\": " + c.status_reply + "}}");
        // Only the cases expected to time out get 300 ms, so they do not each wait the full 10 s.
        if (c.short_deadline) {
            deps.timings.request_deadline = 300ms;
        }
        EXPECT_EQ(describe(query_vpn_status(deps)), describe(c.expected)) << c.name;
    }
}

TEST_F(ControllerClient, LaunchFailures) {
    struct Case {
        const char* name;
        const char* elevation;   // the prompt's answer, if any
        const char* controller;  // the controller's control file, if any
        std::string message;
    };
    // The first three answers go through the elevation prompt: cancelled, an OS error code carried
    // into the message, and a launch that returns no process. The last launches normally but the
    // controller exits before writing its readiness record.
    const Case cases[] = {
        {"refused", "cancel", nullptr, "Запрос прав администратора отменён"},
        {"other error", "5", nullptr,
         "Не удалось открыть системный запрос прав: Input/output error (os error 5)"},
        {"no handle", "nohandle", nullptr, "Windows не вернула процесс системного контроллера"},
        {"ends before ready", nullptr, R"({"exit_before_ready": true})",
         "Системный контроллер завершился до запуска VPN"},
    };
    for (const Case& c : cases) {
        test_support::WindowsLayout layout;
        if (c.elevation) {
            fs::path file = layout.elevated_powershell();
            file += ".elevation";
            write_bytes(file, c.elevation);
        }
        if (c.controller) {
            layout.control(layout.controller_script(), c.controller);
        }
        CountingRunner runner;
        ConnectionDependencies deps{layout.paths()};
        deps.processes = &runner;
        deps.timings.readiness_interval = 10ms;
        const auto result = run_controller_command(deps, "start");
        EXPECT_EQ(error_of(result), c.message) << c.name;
        // No request file may be left behind by any failed launch.
        EXPECT_FALSE(fs::exists(layout.runtime_dir() / "windows-controller.command")) << c.name;
    }
}

TEST_F(ControllerClient, AControllerThatNeverGetsReadyIsGivenSixHundredAttempts) {
    control_controller(R"({"never_ready": true})");
    // The clock records the sleeps asked of it, so the full wait is counted without passing in
    // real time.
    test_support::FakeClock clock;
    deps_.clock = &clock;
    deps_.timings = timings::Controller{};  // the product's 600 × 50 ms, on the fake clock
    EXPECT_EQ(error_of(run_controller_command(deps_, "start")),
              "Контроллер VPN не запустился за 30 секунд");
    // There is one sleep per failed attempt: 600 × 50 ms = 30 000 ms, the 30 seconds the message
    // names.
    EXPECT_EQ(clock.sleeps(), 600);
    EXPECT_EQ(clock.slept(), 30s);
}

TEST_F(ControllerClient, ALeftoverReadinessRecord) {
    // A sleeping child gives a live process id that a readiness record can name as its controller.
    auto holder = [] {
        platform::Command command;
        command.program = "/bin/sleep";
        command.arguments = {"30"};
        return platform::Process::start(command);
    }();
    ASSERT_TRUE(holder.has_value());
    // The parent is alive and differs from this process, so it can be a record's owner.
    const std::string other_owner = std::to_string(::getppid());  // alive, not this process
    const std::string live = std::to_string(holder->id());
    const std::string ended = std::to_string(test_support::ended_process_id());
    const std::string self = std::to_string(platform::current_process_id());

    struct Case {
        std::string record;
        bool refused;
    };
    // A record reads "owner controller\n". Only a live foreign owner together with a live
    // controller refuses the launch. A missing controller id, an ended owner or controller, this
    // process as owner, or unparsable text all count as stale and are replaced.
    const Case cases[] = {
        {other_owner + " " + live + "\n", true},
        // The owner id may have been given to an unrelated process: with its controller gone
        // the record is stale.
        {other_owner + " " + ended + "\n", false},
        {other_owner + "\n", false},
        {ended + " " + live + "\n", false},
        {self + " " + ended + "\n", false},
        {"garbage", false},
    };
    for (const Case& c : cases) {
        test_support::WindowsLayout layout;
        CountingRunner runner;
        ConnectionDependencies deps{layout.paths()};
        deps.processes = &runner;
        deps.timings.readiness_interval = 10ms;
        fs::create_directories(layout.runtime_dir());
        write_bytes(layout.runtime_dir() / "windows-controller.ready", c.record);
        // The leftover request must survive a refusal untouched, and must not stop a new
        // controller otherwise.
        write_bytes(layout.runtime_dir() / "windows-controller.command", "1-1 stop\n");

        const auto result = run_controller_command(deps, "stop");
        if (c.refused) {
            EXPECT_EQ(error_of(result), "Уже работает другой сеанс контроллера VPN") << c.record;
            EXPECT_EQ(runner.launches, 0) << c.record;
            EXPECT_EQ(read_bytes(layout.runtime_dir() / "windows-controller.ready"), c.record);
            EXPECT_TRUE(fs::exists(layout.runtime_dir() / "windows-controller.command"));
        } else {
            EXPECT_EQ(error_of(result), "(success)") << c.record;
            EXPECT_EQ(runner.launches, 1) << c.record;
            EXPECT_TRUE(controller_is_ready(deps, *resolve_windows_resources(layout.paths())));
        }
    }
    // Ends the child only after every case has run, since the first case needs its id alive.
    ASSERT_TRUE(holder->kill().has_value());
}

TEST_F(ControllerClient, PreconditionsOfTheLaunch) {
    // status is not accepted as a controller command, and the refusal comes before any launch.
    EXPECT_EQ(error_of(run_controller_command(deps_, "status")),
              "Недопустимая команда системного контроллера");
    EXPECT_EQ(runner_.launches, 0);

    ::unsetenv("SystemRoot");
    EXPECT_EQ(error_of(run_controller_command(deps_, "start")),
              "Не удалось найти системный каталог Windows");
    ::setenv("SystemRoot", layout_.system_root().c_str(), 1);

    fs::remove(layout_.elevated_powershell());
    EXPECT_EQ(error_of(run_controller_command(deps_, "start")),
              "Не удалось найти Windows PowerShell");

    // PowerShell is still missing here, yet the installation message wins. This shows that the
    // Windows resources are checked before PowerShell is looked up.
    fs::remove(layout_.windows_resources() / "xray.exe");
    EXPECT_EQ(error_of(run_controller_command(deps_, "start")),
              "Приложение установлено не полностью. Скачайте его заново.");
    EXPECT_EQ(runner_.launches, 0);
}

TEST_F(ControllerClient, AQuoteInTheRuntimePathCannotBePassed) {
    const fs::path root = layout_.root();
    const fs::path resources = layout_.resource_dir();
    // Only the runtime location holds a double quote. Launch parameters wrap paths in double
    // quotes, so such a path cannot be passed whole.
    ConnectionDependencies deps{AppPaths(
        "com.quelmora.vpn",
        [root](platform::KnownFolder) { return Result<fs::path>(root / "say \"hi\""); },
        [resources] { return Result<fs::path>(resources); })};
    EXPECT_EQ(error_of(run_controller_command(deps, "start")),
              "Путь приложения содержит недопустимый символ");
}

TEST_F(ControllerClient, AQuoteInTheScriptPathCannotBePassed) {
    const fs::path resources = layout_.root() / "say \"hi\"";
    fs::create_directories(resources / "resources");
    // The symlink makes the Windows resources complete, so the quote in the resource path is the
    // only fault left; no launch is attempted.
    fs::create_directory_symlink(layout_.windows_resources(), resources / "resources" / "windows");
    const fs::path root = layout_.root();
    ConnectionDependencies deps{AppPaths(
        "com.quelmora.vpn",
        [root](platform::KnownFolder) { return Result<fs::path>(root / "Local Data"); },
        [resources] { return Result<fs::path>(resources); })};
    deps.processes = &runner_;
    EXPECT_EQ(error_of(run_controller_command(deps, "start")),
              "Путь приложения содержит недопустимый символ");
    EXPECT_EQ(runner_.launches, 0);
}

TEST_F(ControllerClient, ALeftoverRequestIsDeletedBeforeALaunch) {
    // Were the new controller to take this request, it would end at once.
    control_controller(R"({"replies": {"start": {"exit": true}}})");
    // Any leftover request is removed before the launch, so the new controller never sees it.
    write_bytes(runtime("windows-controller.command"), "1-1 start\n");
    EXPECT_EQ(error_of(run_controller_command(deps_, "stop")), "(success)");
    EXPECT_EQ(runner_.launches, 1);
    EXPECT_TRUE(controller_is_ready(deps_, *resolve_windows_resources(layout_.paths())));
    // No reply for the old id means the request was deleted, not answered.
    EXPECT_FALSE(fs::exists(runtime("windows-controller.response.1-1")));
}

TEST_F(ControllerClient, EveryExchangeWaitsForTheOneRequestLock) {
    ASSERT_EQ(error_of(run_controller_command(deps_, "stop")), "(success)");
    deps_.timings.request_deadline = 300ms;
    {
        // With the lock held on this thread, both calls wait until the 300 ms deadline and report
        // TIMEOUT. Neither writes a request.
        std::lock_guard held(CONTROLLER_REQUEST_LOCK);
        EXPECT_EQ(error_of(run_controller_command(deps_, "stop")), TIMEOUT);
        EXPECT_EQ(describe(query_vpn_status(deps_)), describe(Result<VpnStatus>(fail(TIMEOUT))));
        // Nothing was sent while the lock was held elsewhere.
        EXPECT_FALSE(fs::exists(runtime("windows-controller.command")));
    }
    deps_.timings.request_deadline = 10s;
    // After release and with the long deadline back, status is answered normally.
    EXPECT_EQ(describe(query_vpn_status(deps_)), describe((VpnStatus{false, "Не подключено"})));
}

TEST_F(ControllerClient, AStatusRunThatHangsIsEndedAtTheRequestDeadline) {
    // Makes the unelevated status run hang for a minute. No prior start or stop took place, so
    // status uses that run.
    control_controller(R"({"status_delay_ms": 60000})");
    deps_.timings.request_deadline = 500ms;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(query_vpn_status(deps_)),
              describe(Result<VpnStatus>(
                  fail("Проверка состояния VPN не завершилась вовремя. Состояние неизвестно."))));
    // Generous bound: the run must be ended near the 500 ms deadline, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    // The status run is gone: no process runs the script for this runtime directory.
    const std::string runtime_dir = layout_.runtime_dir().string();
    // Any process whose command line mentions this runtime directory would be the status run still
    // alive.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto command_line = platform::read_file(entry.path() / "cmdline");
        if (command_line && command_line->find(runtime_dir) != std::string::npos) {
            ADD_FAILURE() << "still running: " << entry.path();
        }
    }
}

TEST_F(ControllerClient, StatusThroughTheUnelevatedRun) {
    struct Case {
        const char* name;
        std::optional<std::string> pid_file;
        const char* control;
        Result<VpnStatus> expected;
    };
    const std::string self = std::to_string(platform::current_process_id());
    // The PID file text is trimmed, so blanks and CRLF around this process's id still read as
    // connected. An ended id or a missing file means not connected, and text that is not a number
    // is an error naming the file. A failing run's trimmed stderr becomes the message, possibly
    // empty, whatever its non-zero exit code.
    const Case cases[] = {
        {"running", " " + self + "\r\n", nullptr, VpnStatus{true, "Подключено"}},
        {"no PID file", std::nullopt, nullptr, VpnStatus{false, "Не подключено"}},
        {"ended", std::to_string(test_support::ended_process_id()), nullptr,
         VpnStatus{false, "Не подключено"}},
        {"cannot tell", "x", nullptr, fail("Некорректный windows-vpn.pid")},
        {"error text trimmed", std::nullopt,
         R"({"status_exit": 1, "status_stderr": " \n Ошибка контроллера \r\n"})",
         fail("Ошибка контроллера")},
        {"exit 1, nothing said", std::nullopt, R"({"status_exit": 1})", fail("")},
        {"exit 4", std::nullopt, R"({"status_exit": 4, "status_stderr": "нет"})", fail("нет")},
    };
    for (const Case& c : cases) {
        test_support::WindowsLayout layout;
        ConnectionDependencies deps{layout.paths()};
        fs::create_directories(layout.runtime_dir());
        if (c.pid_file) {
            write_bytes(layout.runtime_dir() / "windows-vpn.pid", *c.pid_file);
        }
        if (c.control) {
            layout.control(layout.controller_script(), c.control);
        }
        EXPECT_EQ(describe(query_vpn_status(deps)), describe(c.expected)) << c.name;
    }

    // Without the unelevated PowerShell, the OS error of starting it is reported.
    fs::remove(layout_.bin_dir() / "powershell.exe");
    EXPECT_EQ(describe(query_vpn_status(deps_)),
              describe(Result<VpnStatus>(
                  fail("Не удалось проверить VPN: No such file or directory (os error 2)"))));
}

TEST_F(ControllerClient, ARequestLeftByATimedOutExchangeIsTakenFirst) {
    ASSERT_EQ(error_of(run_controller_command(deps_, "stop")), "(success)");
    // The controller leaves requests unanswered, so after the timeout the request file stays in
    // place.
    control_controller(R"({"ignore_requests": true})");
    deps_.timings.request_deadline = 300ms;
    EXPECT_EQ(describe(query_vpn_status(deps_)), describe(Result<VpnStatus>(fail(TIMEOUT))));
    EXPECT_TRUE(fs::exists(runtime("windows-controller.command")));

    control_controller("{}");
    deps_.timings.request_deadline = 10s;
    // With normal replies restored, the stale request is consumed first and this status still gets
    // its own answer. No request file remains.
    EXPECT_EQ(describe(query_vpn_status(deps_)), describe((VpnStatus{false, "Не подключено"})));
    EXPECT_FALSE(fs::exists(runtime("windows-controller.command")));
}

TEST_F(ControllerClient, TheControllerEndsWithItsOwnerAndTakesItsCoresAlong) {
    install_config("windows-vpn.json");
    auto owner = [] {
        platform::Command command;
        command.program = "/bin/sleep";
        command.arguments = {"30"};
        return platform::Process::start(command);
    }();
    ASSERT_TRUE(owner.has_value());
    platform::Command serve;
    serve.program = layout_.controller_script();
    // The controller is started directly with the serve arguments and a sleeping child as its
    // owner.
    serve.arguments = {"serve", layout_.runtime_dir().string(), std::to_string(owner->id())};
    auto controller = platform::Process::start(serve);
    ASSERT_TRUE(controller.has_value());

    // Speak to it as its owner would.
    ASSERT_TRUE(
        test_support::eventually([&] { return fs::exists(runtime("windows-controller.ready")); }));
    // The readiness record names the owner, then the controller, on one line.
    EXPECT_EQ(read_bytes(runtime("windows-controller.ready")),
              std::to_string(owner->id()) + " " + std::to_string(controller->id()) + "\n");
    write_bytes(runtime("request.tmp"), "5-5 start\n");  // put in place whole, as the client does
    fs::rename(runtime("request.tmp"), runtime("windows-controller.command"));
    ASSERT_TRUE(test_support::eventually(
        [&] { return fs::exists(runtime("windows-controller.response.5-5")); }));
    // The start request gets its reply under its own id, and the VPN core's PID file appears.
    EXPECT_EQ(read_bytes(runtime("windows-controller.response.5-5")), "ok\n");
    const auto core = pid_in(runtime("windows-vpn.pid"));
    ASSERT_TRUE(core.has_value());

    ASSERT_TRUE(owner->kill().has_value());
    // The owner is waited on as well as killed, so that its ending is complete.
    ASSERT_TRUE(owner->wait().has_value());
    EXPECT_TRUE(test_support::eventually(
        [&] { return controller->poll() == platform::Process::State::ended; }));
    // Once its owner is gone, the controller exits with 0, ends its core and removes the PID and
    // readiness files.
    EXPECT_EQ(controller->wait(), 0u);
    EXPECT_FALSE(platform::is_process_alive(*core));
    EXPECT_FALSE(fs::exists(runtime("windows-vpn.pid")));
    EXPECT_FALSE(fs::exists(runtime("windows-controller.ready")));
}

}  // namespace
}  // namespace tovrin::controller
