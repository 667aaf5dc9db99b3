/*
 * Confirms before an update that the tunnel is down. When the status reports it connected, the
 * tunnel is first stopped through the controller. Then each round looks for trace files in the
 * runtime directory and runs the PowerShell adapter and route check; only when both pass is the
 * status queried again, and success needs it not connected. Any failed query, command or file
 * question, and the deadline itself, give the same not-confirmed error.
 */
#include "controller/update_stop.hpp"

#include <filesystem>
#include <system_error>

#include "controller/messages.hpp"
#include "controller/windows/controller_client.hpp"
#include "controller/windows/health.hpp"

namespace tovrin::controller {

namespace {

namespace fs = std::filesystem;

std::unexpected<Error> not_confirmed() {
    return fail(std::string(messages::UPDATE_STOP_NOT_CONFIRMED));
}

// Whether every trace file is absent; every name is asked. Nothing when a question fails.
std::optional<bool> traces_gone(const fs::path& runtime_dir) {
    bool gone = true;
    for (std::string_view name : TUNNEL_TRACE_FILES) {
        // The name itself: a link left there is a trace too, wherever it points.
        std::error_code error;
        const fs::file_status status = fs::symlink_status(runtime_dir / name, error);
        // An absent name yields a known not_found status, so only an actual error stops the loop
        // here.
        if (!fs::status_known(status)) {
            return std::nullopt;
        }
        // The loop keeps asking the remaining names after one is found, so an unanswerable later
        // name still fails the whole answer.
        gone = gone && !fs::exists(status);
    }
    return gone;
}

}  // namespace

Result<> confirm_vpn_stopped_for_update(const ConnectionDependencies& deps) {
    auto local = deps.paths.app_local_data_dir();
    if (!local) {
        return not_confirmed();
    }
    const fs::path runtime_dir = *local / "runtime";

    auto status = query_vpn_status(deps);
    if (!status) {
        return not_confirmed();
    }
    if (status->connected) {
        if (!run_controller_command(deps, "stop")) {
            return not_confirmed();
        }
        record_health_event(deps, "stopped");
        reset_health_state();
        // Only the query's success matters here; whether the tunnel is still connected is judged
        // in the loop below.
        if (!query_vpn_status(deps)) {
            return not_confirmed();
        }
    }

    // The deadline is counted from after the stop, so the time the stop takes is not charged
    // against it.
    const auto deadline = deps.clock->now() + deps.timings.update_stop_deadline;
    for (;;) {
        const auto gone = traces_gone(runtime_dir);
        if (!gone) {
            return not_confirmed();
        }
        platform::Command check;
        check.program = "powershell.exe";
        check.arguments = {"-NoProfile", "-NonInteractive", "-Command",
                           std::string(ADAPTER_AND_ROUTE_CHECK)};
        check.output = platform::Stdio::pipe;
        check.error = platform::Stdio::pipe;
        check.no_window = true;
        auto finished = deps.processes->run_to_end(check);
        if (!finished) {
            return not_confirmed();
        }
        // Traces still present or a nonzero exit are not errors: the round is simply retried.
        if (*gone && finished->exit_code == 0) {
            auto now = query_vpn_status(deps);
            if (!now) {
                return not_confirmed();
            }
            if (!now->connected) {
                return {};
            }
        }
        // The deadline is checked after each round, so at least one full round runs even with a
        // zero deadline.
        if (deps.clock->now() >= deadline) {
            return not_confirmed();
        }
        deps.clock->sleep(deps.timings.update_stop_pause);
    }
}

}  // namespace tovrin::controller
