/*
 * Finds the shipped cores and controller script and the private runtime directory for each
 * connection operation, and handles plain path work around them. resolve_windows_resources checks
 * that all three shipped files exist before it creates the runtime directory, so an incomplete
 * install creates nothing. activate_config_file swaps a prepared configuration into place, and
 * display_path turns paths into text fit for messages and command lines.
 */
#include "controller/windows/resources.hpp"

#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "controller/messages.hpp"
#include "platform/platform.hpp"

namespace tovrin::controller {

namespace {

namespace fs = std::filesystem;

// One shipped file under the resource directory, its names joined as written.
Result<fs::path> shipped_file(const AppPaths& paths, std::string_view relative) {
    auto dir = paths.resource_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    return *dir / relative;
}

bool names_regular_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && !error;
}

}  // namespace

Result<WindowsResources> resolve_windows_resources(const AppPaths& paths) {
    WindowsResources resources;

    // Each file is looked up first; whether it exists is checked only once all three have
    // resolved.
    auto sing_box = shipped_file(paths, "resources/windows/sing-box.exe");
    if (!sing_box) {
        return fail(with_cause(messages::NO_VPN_CORE, sing_box.error().message));
    }
    auto xray = shipped_file(paths, "resources/windows/xray.exe");
    if (!xray) {
        return fail(std::string(messages::NO_XHTTP_CORE));
    }
    auto script = shipped_file(paths, "resources/windows/windows-vpn.ps1");
    if (!script) {
        return fail(with_cause(messages::NO_CONTROLLER_SCRIPT, script.error().message));
    }
    // Any one missing file gives the same incomplete-install error, whichever it is.
    if (!names_regular_file(*sing_box) || !names_regular_file(*xray) ||
        !names_regular_file(*script)) {
        return fail(std::string(messages::INCOMPLETE_INSTALL));
    }
    resources.sing_box = std::move(*sing_box);
    resources.xray = std::move(*xray);
    resources.controller_script = std::move(*script);

    auto local = paths.app_local_data_dir();
    if (!local) {
        return fail(with_cause(messages::NO_APP_DIR, local.error().message));
    }
    resources.runtime_dir = *local / "runtime";
    // The runtime directory holds server credentials in the configurations: only the user may
    // enter it.
    std::error_code error;
    // The parents are created with default permissions; only the runtime directory itself is made
    // private below.
    fs::create_directories(*local, error);
    if (error) {
        return fail(with_cause(messages::CREATE_RUNTIME_DIR_FAILED, error.message()));
    }
    if (auto created = platform::create_private_directory(resources.runtime_dir); !created) {
        return fail(with_cause(messages::CREATE_RUNTIME_DIR_FAILED, created.error().message));
    }
    // Only the names are set here; the files are written later.
    resources.bridge_config = resources.runtime_dir / "windows-xray-bridge.json";
    resources.vpn_config = resources.runtime_dir / "windows-vpn.json";
    return resources;
}

Result<> activate_config_file(const std::filesystem::path& prepared,
                              const std::filesystem::path& target) {
    fs::path backup = target;
    // For a target "windows-vpn.json" and process id 1234 this gives "windows-vpn.backup.1234".
    backup.replace_extension("backup." + std::to_string(platform::current_process_id()));

    if (auto activated = files::activate_file(prepared, target); !activated) {
        return fail(with_cause(messages::ACTIVATE_CONFIG_FAILED, activated.error().message));
    }
    // The backup name is removed only after a successful activation; on failure it stays.
    files::remove_quietly(backup);
    return {};
}

std::string display_path(const std::filesystem::path& path) {
    std::string text = text::decode_utf8_lossy(path.string());
    constexpr std::string_view unc_prefix = R"(\\?\UNC\)";
    constexpr std::string_view prefix = R"(\\?\)";
    // The UNC prefix is tested first because it also starts with the shorter prefix, which would
    // otherwise leave "UNC\srv\f".
    if (text.starts_with(unc_prefix)) {
        return R"(\\)" + text.substr(unc_prefix.size());
    }
    if (text.starts_with(prefix)) {
        return text.substr(prefix.size());
    }
    return text;
}

}  // namespace tovrin::controller
