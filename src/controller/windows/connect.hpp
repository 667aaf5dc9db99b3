#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "controller/dependencies.hpp"
#include "controller/windows/health.hpp"

// The connect sequence: from the stored selection to running cores.
namespace tovrin::controller {

// The most applications a per-application mode routes, before the client's own executable.
inline constexpr std::size_t MAX_SELECTED_APPS = 32;

// The application list of a per-application mode: the selected names checked, each kept once
// (ASCII case ignored, first spelling kept), "codex-code-mode-host.exe" added beside "codex.exe",
// at most MAX_SELECTED_APPS of them, and the client's own executable added unless it is there
// already; in ascending order of the ASCII-lowered names.
Result<std::vector<std::string>> build_app_list(const std::vector<std::string>& selected,
                                                std::string_view own_executable_name);

// Whether `windows-vpn.pid` of the runtime directory names a running process.
bool vpn_pid_file_names_running_process(const std::filesystem::path& runtime_dir,
                                        ProcessRunner& processes);

// Connects the stored subscription's selected server in `mode` ("system", "selected" or
// "bypass"): checks the selection and the applications, refuses while a VPN runs, writes and
// tests the XHTTP bridge or removes an old one, writes, activates and checks the tunnel core's
// configuration, has the system controller start the tunnel, confirms that the bridge's port is
// the bridge core's, logs "started" and gives the fresh status. The first failure ends it with
// its message; nothing done before is undone. Blocks its thread. Callers hold CONTROLLER_LOCK.
Result<VpnStatus> connect_vpn(const ConnectionDependencies& deps, std::string_view mode,
                              const std::vector<std::string>& selected_paths);

}  // namespace tovrin::controller
