/*
 * The page's status, start, stop and disconnected-check commands. Status queries run on the
 * blocking pool through on_blocking_pool, which turns a thrown or dropped task into an absent
 * result. The status command also holds the single-flight guard, which the task releases itself.
 * Start and stop hold the controller lock for their whole run, so they serialise with each other.
 */
#include "controller/vpn_commands.hpp"

#include <future>
#include <memory>

#include "controller/controller_lock.hpp"
#include "controller/messages.hpp"
#include "controller/windows/connect.hpp"
#include "controller/windows/connectivity_probe.hpp"
#include "controller/windows/controller_client.hpp"

namespace tovrin::controller {

namespace {

// Runs `task` on the blocking pool of `deps` and waits for its result; nothing when the task
// did not complete (it threw, or the pool dropped it unrun).
template <class Task>
std::optional<Result<VpnStatus>> on_blocking_pool(const ConnectionDependencies& deps, Task task) {
    // The promise is shared so the future stays here while the only other owner travels with the
    // task.
    auto promise = std::make_shared<std::promise<Result<VpnStatus>>>();
    auto result = promise->get_future();
    try {
        // Only the task holds the promise: dropping it unrun breaks the promise.
        deps.run_blocking([promise = std::move(promise), task = std::move(task)]() mutable {
            try {
                promise->set_value(task());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        // get rethrows an exception the task set, or throws broken_promise when the task was
        // destroyed unrun; a throw from run_blocking itself lands in the same catch.
        return result.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

Result<VpnStatus> status_check_task(ConnectionDependencies deps, StatusPollLock::Guard guard) {
    auto status = query_vpn_status(deps);
    { ConnectionDependencies dropped = std::move(deps); }
    // The next vpn_status can take the lock from this point, even before the caller has received
    // the result.
    guard.release();
    return status;
}

Result<VpnStatus> status_check_task(const ConnectionDependencies& deps) {
    return query_vpn_status(deps);
}

Result<VpnStatus> vpn_status(const ConnectionDependencies& deps) {
    auto guard = STATUS_POLL_LOCK.try_lock();
    if (!guard) {
        return fail(std::string(messages::STATUS_CHECK_BUSY));
    }
    auto result = on_blocking_pool(
        deps, [deps, guard = std::make_shared<StatusPollLock::Guard>(std::move(*guard))] {
            return status_check_task(deps, std::move(*guard));
        });
    if (!result) {
        return fail(std::string(messages::STATUS_CHECK_INCOMPLETE));
    }
    return std::move(*result);
}

Result<VpnStatus> start_vpn(const ConnectionDependencies& deps, std::string_view mode,
                            const std::vector<std::string>& selected_paths) {
    ControllerGuard guard = lock_controller();
    auto status = connect_vpn(deps, mode, selected_paths);
    // A failed connect, or a tunnel that does not report itself up, is answered as is, without the
    // internet check.
    if (!status || !status->connected) {
        return status;
    }
    if (!check_internet_through_vpn(deps)) {
        // The tunnel is left up; the answer is the status carrying the unstable message.
        return report_startup_degraded(deps);
    }
    return status;
}

Result<VpnStatus> stop_vpn(const ConnectionDependencies& deps) {
    ControllerGuard guard = lock_controller();
    if (auto stopped = run_controller_command(deps, "stop"); !stopped) {
        return std::unexpected(stopped.error());
    }
    record_health_event(deps, "stopped");
    reset_health_state();
    return query_vpn_status(deps);
}

Result<> ensure_vpn_disconnected(const ConnectionDependencies& deps) {
    // Uses the overload without a guard, so this check is neither refused by nor blocks the page's
    // status polls.
    auto result = on_blocking_pool(deps, [deps] { return status_check_task(deps); });
    if (!result) {
        return fail(std::string(messages::GUARD_CHECK_INCOMPLETE));
    }
    // A query that finished with an error passes that error through; only a query that did not
    // finish gets the incomplete message.
    if (!*result) {
        return std::unexpected(result->error());
    }
    if ((*result)->connected) {
        return fail(std::string(messages::DISCONNECT_FIRST));
    }
    return {};
}

}  // namespace tovrin::controller
