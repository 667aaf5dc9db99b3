#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/json.hpp"
#include "controller/dependencies.hpp"

// The applications the user may route one by one, and the rules for their executable names.
namespace tovrin::controller {

// One application of the running-applications list.
struct RunningApp {
    std::string name;  // friendly name
    std::string path;  // executable file name, as the process list spelt it first
    std::uint32_t process_count = 0;

    friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

// {"name": ..., "path": ..., "processCount": ...}, in that order.
void to_json(json::Record& out, const RunningApp& app);

struct KnownApplication {
    std::string_view executable;
    std::string_view display_name;
};

// Well-known executables and their friendly names.
inline constexpr std::array<KnownApplication, 12> KNOWN_APPLICATIONS = {{
    {"chrome.exe", "Google Chrome"},
    {"msedge.exe", "Microsoft Edge"},
    {"firefox.exe", "Mozilla Firefox"},
    {"Telegram.exe", "Telegram"},
    {"Discord.exe", "Discord"},
    {"obs64.exe", "OBS Studio"},
    {"codex.exe", "Codex"},
    {"powershell.exe", "PowerShell"},
    {"pwsh.exe", "PowerShell 7"},
    {"node.exe", "Node.js"},
    {"python.exe", "Python"},
    {"curl.exe", "curl"},
}};

// System processes, the client's own executable and its cores: never routed per application,
// unless also in KNOWN_APPLICATIONS.
inline constexpr std::array<std::string_view, 58> EXCLUDED_PROCESS_NAMES = {
    "applicationframehost.exe",
    "audiodg.exe",
    "backgroundTaskHost.exe",
    "cmd.exe",
    "codex-code-mode-host.exe",
    "conhost.exe",
    "csrss.exe",
    "ctfmon.exe",
    "dasHost.exe",
    "dllhost.exe",
    "dwm.exe",
    "explorer.exe",
    "fontdrvhost.exe",
    "LockApp.exe",
    "lsass.exe",
    "mmc.exe",
    "MoUsoCoreWorker.exe",
    "msiexec.exe",
    "node.exe",
    "OpenConsole.exe",
    "pwsh.exe",
    "regedit.exe",
    "Registry",
    "RuntimeBroker.exe",
    "rundll32.exe",
    "SearchHost.exe",
    "SearchIndexer.exe",
    "SecurityHealthService.exe",
    "SecurityHealthSystray.exe",
    "services.exe",
    "ShellExperienceHost.exe",
    "ShellHost.exe",
    "sihost.exe",
    "sing-box.exe",
    "xray.exe",
    "smss.exe",
    "spoolsv.exe",
    "StartMenuExperienceHost.exe",
    "svchost.exe",
    "System",
    "SystemSettings.exe",
    "taskhostw.exe",
    "Taskmgr.exe",
    "TextInputHost.exe",
    "TiWorker.exe",
    "TrustedInstaller.exe",
    "quelmoravpn-desktop.exe",
    "UserOOBEBroker.exe",
    "vmmem.exe",
    "vmcompute.exe",
    "wininit.exe",
    "winlogon.exe",
    "WindowsTerminal.exe",
    "WidgetService.exe",
    "Widgets.exe",
    "wsl.exe",
    "wslhost.exe",
    "WUDFHost.exe",
};

// The KNOWN_APPLICATIONS entry of an executable name (same length, equal ignoring ASCII case).
std::optional<KnownApplication> app_display_name(std::string_view executable);

// Whether an executable name may be routed per application.
bool is_selectable_app(std::string_view name);

// Nothing for a plain executable file name ("chrome.exe"), or "Недопустимое имя приложения: {}".
Result<> validate_app_name(std::string_view name);

// The file name of the running executable, checked by validate_app_name. The lookup of the
// executable's path is injected for tests.
using ExecutablePathLookup = std::function<Result<std::filesystem::path>()>;
Result<std::string> own_executable_name(const ExecutablePathLookup& executable_path = {});

// The applications of the user's sessions in the output of `tasklist /FO CSV /NH`: one entry per
// selectable executable name (ASCII case ignored), in order of their lower-cased friendly names.
// Lines that do not fit the format are skipped.
std::vector<RunningApp> parse_running_apps(std::string_view tasklist_output);

// Runs `tasklist` (found on the search path) and lists what it reports.
Result<std::vector<RunningApp>> list_running_apps(
    ProcessRunner& processes = ProcessRunner::system());

}  // namespace tovrin::controller
