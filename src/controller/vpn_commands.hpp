#pragma once

#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "controller/dependencies.hpp"
#include "controller/status_poll/status_poll_lock.hpp"
#include "controller/windows/health.hpp"

namespace tovrin::controller {

// The status query run on the blocking pool. The form of the page's command releases the
// single-flight guard once the query has ended.
Result<VpnStatus> status_check_task(ConnectionDependencies deps, StatusPollLock::Guard guard);
Result<VpnStatus> status_check_task(const ConnectionDependencies& deps);

// The page's command `vpn_status`: one query at a time; a second call while one runs is refused
// at once. Takes no CONTROLLER_LOCK, so it answers while another operation holds it.
Result<VpnStatus> vpn_status(const ConnectionDependencies& deps);

// The page's command `start_vpn`: waits for CONTROLLER_LOCK and holds it through the connect
// and, when the tunnel reports itself up, the check of the internet through it; a failed check
// keeps the tunnel up and answers the unstable status instead.
Result<VpnStatus> start_vpn(const ConnectionDependencies& deps, std::string_view mode,
                            const std::vector<std::string>& selected_paths);

// The page's command `stop_vpn`: waits for CONTROLLER_LOCK, has the controller stop the tunnel
// (launching it elevated when needed), logs "stopped", clears the health record and gives the
// fresh status.
Result<VpnStatus> stop_vpn(const ConnectionDependencies& deps);

// Succeeds only while the tunnel is down. Callers hold CONTROLLER_LOCK, so the tunnel cannot
// come up between this check and their change.
Result<> ensure_vpn_disconnected(const ConnectionDependencies& deps);

}  // namespace tovrin::controller
