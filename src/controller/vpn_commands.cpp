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

// Runs `task` on the context's blocking pool and waits for its result; nothing when the task
// did not complete (it threw, or the pool dropped it unrun).
template <class Task>
std::optional<Result<VpnStatus>> on_blocking_pool(const ConnectionContext& context, Task task) {
    auto promise = std::make_shared<std::promise<Result<VpnStatus>>>();
    auto result = promise->get_future();
    try {
        // Only the task holds the promise: dropping it unrun breaks the promise.
        context.run_blocking([promise = std::move(promise), task = std::move(task)]() mutable {
            try {
                promise->set_value(task());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return result.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

Result<VpnStatus> status_check_task(ConnectionContext context, StatusPollLock::Guard guard) {
    auto status = query_vpn_status(context);
    { ConnectionContext dropped = std::move(context); }
    guard.release();
    return status;
}

Result<VpnStatus> status_check_task(ConnectionContext context) {
    return query_vpn_status(context);
}

Result<VpnStatus> vpn_status(const ConnectionContext& context) {
    auto guard = STATUS_POLL_LOCK.try_lock();
    if (!guard) {
        return fail(std::string(messages::STATUS_CHECK_BUSY));
    }
    auto result = on_blocking_pool(
        context, [context, guard = std::make_shared<StatusPollLock::Guard>(std::move(*guard))] {
            return status_check_task(context, std::move(*guard));
        });
    if (!result) {
        return fail(std::string(messages::STATUS_CHECK_INCOMPLETE));
    }
    return std::move(*result);
}

Result<VpnStatus> start_vpn(const ConnectionContext& context, std::string_view mode,
                            const std::vector<std::string>& selected_paths) {
    ControllerGuard guard = lock_controller();
    auto status = connect_vpn(context, mode, selected_paths);
    if (!status || !status->connected) {
        return status;
    }
    if (!check_internet_through_vpn(context)) {
        return report_startup_degraded(context);
    }
    return status;
}

Result<VpnStatus> stop_vpn(const ConnectionContext& context) {
    ControllerGuard guard = lock_controller();
    if (auto stopped = run_controller_command(context, "stop"); !stopped) {
        return std::unexpected(stopped.error());
    }
    record_health_event(context, "stopped");
    reset_health_state();
    return query_vpn_status(context);
}

Result<> ensure_vpn_disconnected(const ConnectionContext& context) {
    auto result = on_blocking_pool(context, [context] { return status_check_task(context); });
    if (!result) {
        return fail(std::string(messages::GUARD_CHECK_INCOMPLETE));
    }
    if (!*result) {
        return std::unexpected(result->error());
    }
    if ((*result)->connected) {
        return fail(std::string(messages::DISCONNECT_FIRST));
    }
    return {};
}

}  // namespace tovrin::controller
