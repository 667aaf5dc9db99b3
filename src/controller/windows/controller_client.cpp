/*
 * Drives a controller that runs the controller script under PowerShell with elevation, and
 * exchanges commands with it through files in the runtime directory. run_controller_command
 * resolves the resources, launches a controller when none of this process is ready, then sends one
 * "start" or "stop"; query_vpn_status asks a ready controller, or else runs the script unelevated
 * with a time limit and reads its exit code. Launching refuses while a live controller of another
 * live process holds the readiness record, clears stale readiness and request files, and then
 * polls until the controller is ready, ends, or the attempts run out. Every process, clock and
 * timing access goes through the dependencies passed in.
 */
#include "controller/windows/controller_client.hpp"

#include <system_error>

#include "base/numbers.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "controller/messages.hpp"
#include "controller/request/controller_request.hpp"
#include "platform/platform.hpp"

namespace tovrin::controller {

namespace {

namespace fs = std::filesystem;

// The code a failed wait on a process handle reports (WAIT_FAILED).
constexpr std::uint32_t WAIT_FAILED_CODE = 0xFFFFFFFF;

// A readiness record left by a controller of another client process that still runs. Owner
// ids are reused by the system once their process has ended, so a record counts only while the
// controller it names runs too.
bool other_session_is_running(const ConnectionDependencies& deps, const fs::path& ready_file) {
    // A missing, unreadable or oversized record counts as no other session.
    auto bytes = platform::read_regular_file(ready_file, RECORD_FILE_LIMIT);
    if (!bytes) {
        return false;
    }
    // The record is whitespace-separated decimal ids: the owner first, then the controller, e.g.
    // "4120 5532".
    const auto tokens = white_space_tokens(*bytes);
    if (!tokens || tokens->empty()) {
        return false;
    }
    // A record owned by this process is not another session; controller_is_ready judges that case.
    const auto owner = parse_u32_decimal((*tokens)[0]);
    if (!owner || *owner == deps.processes->current_process_id() ||
        !deps.processes->is_process_alive(*owner)) {
        return false;
    }
    // A record holding only an owner id counts as no running controller.
    const auto controller =
        tokens->size() >= 2 ? parse_u32_decimal((*tokens)[1]) : std::optional<std::uint32_t>();
    return controller && deps.processes->is_process_alive(*controller);
}

// Launches the controller elevated and waits until it is ready.
Result<> launch_controller(const ConnectionDependencies& deps, const WindowsResources& resources) {
    const fs::path ready_file = resources.runtime_dir / READY_FILE;
    if (other_session_is_running(deps, ready_file)) {
        return fail(std::string(messages::OTHER_CONTROLLER_SESSION));
    }
    // Stale readiness and request files go before the launch, so the readiness polling below can
    // only be satisfied by a record the new controller writes.
    files::remove_quietly(ready_file);
    files::remove_quietly(resources.runtime_dir / REQUEST_FILE);

    // display_path drops any extended-length prefix so PowerShell gets plain paths.
    const std::string script = display_path(resources.controller_script);
    const std::string runtime = display_path(resources.runtime_dir);
    // Both paths are wrapped in double quotes below, so a quote inside either one would end its
    // argument early; such paths are refused.
    if (script.find('"') != std::string::npos || runtime.find('"') != std::string::npos) {
        return fail(std::string(messages::PATH_HAS_BAD_CHARACTER));
    }

    const auto system_root = platform::environment_variable("SystemRoot");
    if (!system_root) {
        return fail(std::string(messages::NO_SYSTEM_ROOT));
    }
    // The full path under SystemRoot is used instead of a search for powershell.exe.
    const fs::path powershell =
        fs::path(*system_root) / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    std::error_code error;
    // An error while checking counts the same as a missing file.
    if (!fs::is_regular_file(powershell, error) || error) {
        return fail(std::string(messages::NO_POWERSHELL));
    }

    // With a script at C:\app\windows-vpn.ps1 and process id 1234 this gives ... -File
    // "C:\app\windows-vpn.ps1" serve "<runtime>" 1234, so the controller learns its owner.
    const std::string parameters = "-NoProfile -NonInteractive -ExecutionPolicy Bypass -File \"" +
                                   script + "\" serve \"" + runtime + "\" " +
                                   std::to_string(deps.processes->current_process_id());
    auto launched = deps.processes->launch_elevated(powershell, parameters);
    if (!launched) {
        if (launched.error() == platform::ELEVATION_CANCELLED) {
            return fail(std::string(messages::ELEVATION_CANCELLED));
        }
        return fail(
            with_cause(messages::ELEVATION_FAILED, platform::os_error_text(launched.error())));
    }
    // A launch that succeeded without a process handle leaves nothing to wait on.
    if (!launched->has_value()) {
        return fail(std::string(messages::NO_CONTROLLER_PROCESS));
    }
    // The handle goes when this function returns; a controller that missed the wait runs on.
    platform::Process controller = std::move(**launched);

    // Readiness is checked before the process state each round, so a controller that became ready
    // wins over one that ended in the same round; with zero attempts the launch fails at once.
    for (std::uint32_t attempt = 0; attempt < deps.timings.readiness_attempts; ++attempt) {
        if (controller_is_ready(deps, resources)) {
            return {};
        }
        const auto state = controller.poll();
        if (!state) {
            return fail(std::string(messages::CONTROLLER_WAIT_FAILED) +
                        std::to_string(WAIT_FAILED_CODE));
        }
        if (*state == platform::Process::State::ended) {
            return fail(std::string(messages::CONTROLLER_ENDED_EARLY));
        }
        deps.clock->sleep(deps.timings.readiness_interval);
    }
    return fail(std::string(messages::CONTROLLER_NOT_STARTED));
}

}  // namespace

// Readiness is judged by the record in the runtime directory against the live processes.
bool controller_is_ready(const ConnectionDependencies& deps, const WindowsResources& resources) {
    return readiness_record_is_ready(resources.runtime_dir, *deps.processes);
}

Result<> run_controller_command(const ConnectionDependencies& deps, std::string_view command) {
    // Only these two commands go through this path; status is asked through query_vpn_status.
    if (command != "start" && command != "stop") {
        return fail(std::string(messages::BAD_CONTROLLER_COMMAND));
    }
    auto resources = resolve_windows_resources(deps.paths);
    if (!resources) {
        return std::unexpected(resources.error());
    }
    // An already ready controller of this process is reused, so no second elevation prompt
    // appears.
    if (!controller_is_ready(deps, *resources)) {
        if (auto launched = launch_controller(deps, *resources); !launched) {
            return launched;
        }
    }
    // The reply text is dropped; only success or the error matters to the caller.
    auto reply = send_controller_command(deps, *resources, command);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return {};
}

Result<std::string> send_controller_command(const ConnectionDependencies& deps,
                                            const WindowsResources& resources,
                                            std::string_view command) {
    auto reply = send_controller_request(deps, resources.runtime_dir, command,
                                         CONTROLLER_REQUEST_LOCK, deps.timings.request_deadline,
                                         [&] { return controller_is_ready(deps, resources); });
    if (!reply) {
        return reply;
    }
    // The reply is parsed only to check it; the raw text is what the caller gets.
    if (auto parsed = parse_controller_reply(*reply); !parsed) {
        return std::unexpected(parsed.error());
    }
    return reply;
}

Result<VpnStatus> query_vpn_status(const ConnectionDependencies& deps) {
    auto resources = resolve_windows_resources(deps.paths);
    if (!resources) {
        return std::unexpected(resources.error());
    }

    bool connected = false;
    if (controller_is_ready(deps, *resources)) {
        auto reply = send_controller_command(deps, *resources, "status");
        if (!reply) {
            return std::unexpected(reply.error());
        }
        // The state must be the second reply line, exactly "connected" or "disconnected"; anything
        // else fails instead of guessing.
        const auto lines = reply_lines(*reply);
        if (lines.size() >= 2 && lines[1] == "connected") {
            connected = true;
        } else if (lines.size() >= 2 && lines[1] == "disconnected") {
            connected = false;
        } else {
            return fail(std::string(messages::BAD_CONTROLLER_STATE));
        }
    } else {
        // Without a ready controller the script is run by name, unelevated and windowless, with
        // both outputs captured.
        platform::Command command;
        command.program = "powershell.exe";
        command.arguments = {"-NoProfile",
                             "-NonInteractive",
                             "-ExecutionPolicy",
                             "Bypass",
                             "-File",
                             display_path(resources->controller_script),
                             "status",
                             resources->runtime_dir.string()};
        command.output = platform::Stdio::pipe;
        command.error = platform::Stdio::pipe;
        command.no_window = true;
        // One hung script must not hold the status query (and with it every later one and the
        // watchdog) for ever: it gets the time of a request exchange, then it is ended.
        command.time_limit = deps.timings.request_deadline;
        auto finished = deps.processes->run_to_end(command);
        // The timeout is tested before the general failure so it gets its own message.
        if (!finished && finished.error().kind == ErrorKind::timed_out) {
            return fail(std::string(messages::STATUS_RUN_TIMED_OUT));
        }
        if (!finished) {
            return fail(with_cause(messages::STATUS_RUN_FAILED, finished.error().message));
        }
        // Exit code 0 means connected and 3 disconnected; any other code fails with the script's
        // trimmed error output as the message.
        if (finished->exit_code == 0) {
            connected = true;
        } else if (finished->exit_code == 3) {
            connected = false;
        } else {
            return fail(
                std::string(text::trim_white_space(text::decode_utf8_lossy(finished->error))));
        }
    }
    return vpn_status_from_flag(connected);
}

}  // namespace tovrin::controller
