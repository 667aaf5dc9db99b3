#pragma once

#include <array>
#include <string_view>

#include "base/result.hpp"
#include "controller/dependencies.hpp"

namespace tovrin::controller {

// The files that must be gone from the runtime directory, asked in this order.
inline constexpr std::array<std::string_view, 5> TUNNEL_TRACE_FILES = {
    "macos-selected-apps.pid", "macos-xray-bridge.pid",   "macos-dns-state",
    "windows-vpn.pid",         "windows-xray-bridge.pid",
};

// The PowerShell command that exits 0 only when neither a network adapter nor a route of the
// tunnel's interface "TovrinVPN" exists.
inline constexpr std::string_view ADAPTER_AND_ROUTE_CHECK =
    "$ErrorActionPreference='Stop'; if (@(Get-NetAdapter | Where-Object Name -eq 'TovrinVPN')"
    ".Count -or @(Get-NetRoute | Where-Object InterfaceAlias -eq 'TovrinVPN').Count) { exit 1 }; "
    "exit 0";

// Before an update is installed: stops the tunnel when the status says it is up (logging
// "stopped" and clearing the health record), then repeats until the deadline after the stop,
// pausing between attempts: the trace files gone, the adapter check passed and the status not
// connected. Every failure is the one text that asks the user to disconnect and try again.
// Called with CONTROLLER_LOCK held, on a thread that may block.
Result<> confirm_vpn_stopped_for_update(const ConnectionDependencies& deps);

}  // namespace tovrin::controller
