#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "controller/dependencies.hpp"
#include "controller/windows/health.hpp"
#include "controller/windows/resources.hpp"

namespace tovrin::controller {

// Whether a controller launched by this process is ready: its readiness record names this
// process as owner and a controller process that runs.
bool controller_is_ready(const ConnectionDependencies& deps, const WindowsResources& resources);

// Makes sure a controller of this process is ready, launching one elevated when none is, and
// sends it `command` ("start" or "stop"). Callers hold CONTROLLER_LOCK.
Result<> run_controller_command(const ConnectionDependencies& deps, std::string_view command);

// One exchange with the ready controller under CONTROLLER_REQUEST_LOCK and the request
// deadline; gives the whole reply when the controller says "ok".
Result<std::string> send_controller_command(const ConnectionDependencies& deps,
                                            const WindowsResources& resources,
                                            std::string_view command);

// The tunnel's state: asked of the ready controller of this process, or else of an unelevated
// status run of the controller script.
Result<VpnStatus> query_vpn_status(const ConnectionDependencies& deps);

}  // namespace tovrin::controller
