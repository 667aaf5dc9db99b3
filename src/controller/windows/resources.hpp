#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "common/app_paths.hpp"

namespace tovrin::controller {

// The paths of the connection code: the two cores and the controller script shipped in the
// resource directory, the runtime directory in the local data directory, and the two core
// configurations in it. Resolved afresh by every operation.
struct WindowsResources {
    std::filesystem::path sing_box;
    std::filesystem::path xray;
    std::filesystem::path controller_script;
    std::filesystem::path runtime_dir;
    std::filesystem::path bridge_config;
    std::filesystem::path vpn_config;

    friend bool operator==(const WindowsResources&, const WindowsResources&) = default;
};

// Finds the three shipped files (each must be a regular file, links followed) and the runtime
// directory, creating the runtime directory (private to the user) and its parents when missing.
Result<WindowsResources> resolve_windows_resources(const AppPaths& paths);

// Puts `prepared`, a completely written and flushed file, in place of `target` in one replacing
// rename, so the name `target` always refers to one whole configuration. On failure `target` is
// untouched and `prepared` stays where it is. A backup name left by an earlier run of a process
// with this id (`<stem>.backup.<pid>`) is removed after a successful activation.
Result<> activate_config_file(const std::filesystem::path& prepared,
                              const std::filesystem::path& target);

// The path as plain text, without a Windows extended-length prefix: "\\?\UNC\srv\f" gives
// "\\srv\f", "\\?\C:\f" gives "C:\f". Bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace tovrin::controller
