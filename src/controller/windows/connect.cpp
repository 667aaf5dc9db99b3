/*
 * Builds and starts a tunnel connection. connect_vpn loads the stored server and builds the
 * application list for the per-application modes. For an XHTTP server it writes and tests a bridge
 * configuration whose local outbound then replaces the server as the tunnel core's proxy;
 * otherwise it removes any leftover bridge file. It then writes the tunnel core's configuration to
 * a temporary file, activates it, has the tunnel core check it and asks the controller to start.
 * With a bridge, confirm_bridge_listener polls until the bridge's PID file names the only owner of
 * its loopback port, stopping the tunnel otherwise.
 */
#include "controller/windows/connect.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "base/numbers.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "controller/messages.hpp"
#include "controller/request/controller_request.hpp"
#include "controller/windows/controller_client.hpp"
#include "controller/windows/resources.hpp"
#include "controller/windows/running_apps.hpp"
#include "controller/windows/tun_config.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "subscription/stored_subscription.hpp"
#include "transport/xray_outbound.hpp"

namespace tovrin::controller {

namespace {

namespace fs = std::filesystem;

// Selecting CODEX brings CODEX_HOST into the list. Both are lowercase, so they match the
// ASCII-lowered map keys directly.
constexpr std::string_view CODEX = "codex.exe";
constexpr std::string_view CODEX_HOST = "codex-code-mode-host.exe";

// A core's check of a configuration: its exit code, or the system's text when it could not be
// run. Its output is not looked at.
Result<std::uint32_t> run_core_check(const ConnectionDependencies& deps, const fs::path& program,
                                     std::vector<std::string> arguments) {
    platform::Command command;
    command.program = program;
    command.arguments = std::move(arguments);
    command.output = platform::Stdio::pipe;
    command.error = platform::Stdio::pipe;
    command.no_window = true;
    // Only a failure to run the program is an error; every exit code, nonzero included, is
    // returned for the caller to judge.
    auto finished = deps.processes->run_to_end(command);
    if (!finished) {
        return std::unexpected(finished.error());
    }
    return finished->exit_code;
}

// The bridge file, written in place.
Result<> write_bridge_config(const fs::path& path, const std::string& text) {
    // Written straight to the final path, with no temporary file and no sync.
    auto file = platform::WritableFile::create(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (auto written = file->write(text); !written) {
        return written;
    }
    // The close result is returned, so a failed close fails the whole write.
    return file->close();
}

// The tunnel core's configuration in the JSON writer's pretty form and a line feed, flushed to
// disk. The file is closed on every path; a failed write leaves it as far as it got.
Result<> write_tun_config(files::FileOps& ops, const fs::path& path, const json::Value& config) {
    auto file = ops.create(path);
    if (!file) {
        // Each step has its own message with the system's cause appended, so the user can tell
        // creating, writing, finishing and saving apart.
        return fail(with_cause(messages::CONFIG_CREATE_FAILED, file.error().message));
    }
    // Indent of two spaces and non-ASCII kept as UTF-8; invalid UTF-8 in strings is replaced
    // instead of making dump throw.
    const std::string pretty = config.dump(2, ' ', false, json::Value::error_handler_t::replace);
    if (auto written = ops.write(*file, pretty); !written) {
        return fail(with_cause(messages::CONFIG_WRITE_FAILED, written.error().message));
    }
    if (auto ended = ops.write(*file, "\n"); !ended) {
        return fail(with_cause(messages::CONFIG_FINISH_FAILED, ended.error().message));
    }
    // The sync comes before activation by the caller, so the content is on disk before the file
    // takes the final name.
    if (auto synced = ops.sync(*file); !synced) {
        return fail(with_cause(messages::CONFIG_SAVE_FAILED, synced.error().message));
    }
    (void)file->close();
    return {};
}

// The bridge core's own process id, from its PID file.
std::optional<std::uint32_t> bridge_pid(const WindowsResources& resources) {
    auto text = platform::read_regular_file(resources.runtime_dir / "windows-xray-bridge.pid",
                                            RECORD_FILE_LIMIT);
    // A file that cannot be read or is not UTF-8 gives no pid, and the caller keeps waiting.
    if (!text || !text::is_valid_utf8(*text)) {
        return std::nullopt;
    }
    // Surrounding white space is trimmed, so a file holding "1234" followed by a line break gives
    // 1234.
    return parse_u32_decimal(text::trim_white_space(*text));
}

// After "start": the bridge's port on 127.0.0.1 must be held by the process of the bridge's PID
// file and nobody else. The port was free when the bridge was built, but nothing held it since,
// and a program that took it meanwhile would receive the tunnel core's SOCKS password and all the
// tunnel's traffic. If it is not so, the tunnel is stopped.
Result<> confirm_bridge_listener(const ConnectionDependencies& deps,
                                 const WindowsResources& resources, std::uint16_t port) {
    const Clock& clock = *deps.clock;
    const auto deadline = clock.now() + deps.timings.bridge_listener_wait;
    // Stays the unconfirmed message unless another process is seen on the port.
    std::string_view problem = messages::BRIDGE_PORT_UNCONFIRMED;
    for (;;) {
        // A missing PID file, a failed listener query or a port not yet bound are all retried
        // until the deadline.
        if (const auto pid = bridge_pid(resources)) {
            const auto listeners = platform::loopback_listeners(port, *pid);
            if (listeners && *listeners == platform::LoopbackListeners::only_owner) {
                return {};
            }
            // Another listener ends the wait at once: waiting longer would not make the port the
            // bridge's.
            if (listeners && *listeners == platform::LoopbackListeners::others) {
                problem = messages::BRIDGE_PORT_TAKEN;
                break;
            }
        }
        // The deadline is checked after each attempt, so one attempt always runs.
        if (clock.now() >= deadline) {
            break;
        }
        clock.sleep(deps.timings.bridge_listener_poll);
    }
    // Both outcomes fail the connect; the message tells only whether the tunnel could be stopped.
    if (auto stopped = run_controller_command(deps, "stop"); !stopped) {
        return fail(with_cause(
            std::string(problem) + std::string(messages::TUNNEL_NOT_STOPPED_AFTER_BRIDGE),
            stopped.error().message));
    }
    return fail(std::string(problem) + std::string(messages::TUNNEL_STOPPED_AFTER_BRIDGE));
}

}  // namespace

Result<std::vector<std::string>> build_app_list(const std::vector<std::string>& selected,
                                                std::string_view own_executable_name) {
    // An empty selection fails before any name is checked.
    if (selected.empty()) {
        return fail(std::string(messages::NO_APPS_SELECTED));
    }
    // Keyed by the ASCII-lowered name, so the map drops case duplicates and also gives the
    // ascending order of the result.
    std::map<std::string, std::string> by_key;
    for (const std::string& name : selected) {
        // Any invalid or unselectable name fails the whole list; nothing is skipped.
        if (auto valid = validate_app_name(name); !valid) {
            return std::unexpected(valid.error());
        }
        if (!is_selectable_app(name)) {
            return fail(with_cause(messages::APP_NOT_SELECTABLE, name));
        }
        // try_emplace keeps the first spelling: selecting "Foo.exe" then "foo.exe" keeps
        // "Foo.exe".
        by_key.try_emplace(text::ascii_lower(name), name);
        // Checked after every insertion, so the host is added as soon as codex.exe appears and
        // counts toward the limit.
        if (by_key.contains(std::string(CODEX)) && !by_key.contains(std::string(CODEX_HOST))) {
            by_key.emplace(std::string(CODEX_HOST), std::string(CODEX_HOST));
        }
        // The limit is checked inside the loop: 32 distinct selections that include codex.exe make
        // 33 keys with the host and fail here.
        if (by_key.size() > MAX_SELECTED_APPS) {
            return fail(std::string(messages::TOO_MANY_APPS));
        }
    }
    std::vector<std::string> list;
    // One slot more for the client's own executable, which is not counted against
    // MAX_SELECTED_APPS.
    list.reserve(by_key.size() + 1);
    for (auto& [key, name] : by_key) {
        list.push_back(std::move(name));
    }

    // The own name is only validated; it does not have to pass is_selectable_app.
    if (auto valid = validate_app_name(own_executable_name); !valid) {
        return std::unexpected(valid.error());
    }
    // Compared ignoring ASCII case, so the own executable already selected in another spelling is
    // not added a second time.
    const bool listed = std::ranges::any_of(list, [&](const std::string& name) {
        return text::equals_ignoring_ascii_case(name, own_executable_name);
    });
    if (!listed) {
        list.emplace_back(own_executable_name);
        // Sorting by the lowered names puts the appended name into the map's ascending order; the
        // other names keep their relative order.
        std::ranges::stable_sort(list, {},
                                 [](const std::string& name) { return text::ascii_lower(name); });
    }
    return list;
}

bool vpn_pid_file_names_running_process(const fs::path& runtime_dir, ProcessRunner& processes) {
    auto text = platform::read_regular_file(runtime_dir / "windows-vpn.pid", RECORD_FILE_LIMIT);
    // An unreadable or malformed file counts as no running VPN.
    if (!text || !text::is_valid_utf8(*text)) {
        return false;
    }
    const auto pid = parse_u32_decimal(text::trim_white_space(*text));
    // A leftover file whose pid is not alive does not block a connect.
    return pid && processes.is_process_alive(*pid);
}

Result<VpnStatus> connect_vpn(const ConnectionDependencies& deps, std::string_view mode,
                              const std::vector<std::string>& selected_paths) {
    // The unstable message of an earlier connection goes with every attempt.
    reset_health_state();

    auto stored = subscription::load_subscription(deps.paths);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    // The load succeeded, but no subscription is stored.
    if (!stored->has_value()) {
        return fail(std::string(messages::NO_SUBSCRIPTION));
    }
    auto server = subscription::find_selected_server(**stored);
    if (!server) {
        return fail(std::string(messages::SELECTED_SERVER_GONE));
    }
    json::Value proxy_outbound = std::move(server->outbound);
    // The stored subscription is dropped once its outbound has been taken from it.
    stored->reset();

    std::optional<std::vector<std::string>> applications;
    // Only these two modes build a list; "system" leaves applications unset, and any other mode
    // fails before a file is touched.
    if (mode == "selected" || mode == "bypass") {
        auto own = own_executable_name(deps.executable_path);
        if (!own) {
            return std::unexpected(own.error());
        }
        auto list = build_app_list(selected_paths, *own);
        if (!list) {
            return std::unexpected(list.error());
        }
        applications = std::move(*list);
    } else if (mode != "system") {
        return fail(std::string(messages::UNKNOWN_MODE));
    }

    auto resources = resolve_windows_resources(deps.paths);
    if (!resources) {
        return std::unexpected(resources.error());
    }
    // Checked before any file is written, so the configuration of a running tunnel is left as it
    // is.
    if (vpn_pid_file_names_running_process(resources->runtime_dir, *deps.processes)) {
        return fail(std::string(messages::VPN_ALREADY_RUNNING));
    }

    const bool xhttp = transport::is_xhttp(proxy_outbound);
    std::optional<transport::XrayBridge> bridge;
    if (xhttp) {
        auto built = transport::build_xray_bridge(proxy_outbound, *deps.bridge_network);
        if (!built) {
            return std::unexpected(built.error());
        }
        bridge = std::move(*built);
        // The writer cannot fail: text that is not UTF-8 is written as U+FFFD.
        const std::string text = json::to_text(bridge->config);
        if (!write_bridge_config(resources->bridge_config, text)) {
            return fail(std::string(messages::XHTTP_SAVE_FAILED));
        }
        // The bridge core tests the file just written; failing to run and rejecting the profile
        // get different messages.
        auto tested = run_core_check(deps, resources->xray,
                                     {"run", "-test", "-c", resources->bridge_config.string()});
        if (!tested) {
            return fail(std::string(messages::XHTTP_CHECK_FAILED));
        }
        if (*tested != 0) {
            return fail(std::string(messages::XHTTP_PROFILE_REJECTED));
        }
        // From here the tunnel core's proxy is the bridge's local outbound, not the server itself.
        proxy_outbound = bridge->outbound;
    } else {
        // Whatever stands at the name, a link that points nowhere too: the controller would
        // take it for a bridge to start.
        std::error_code error;
        if (fs::exists(fs::symlink_status(resources->bridge_config, error))) {
            // Either a false result or a reported error fails the connect.
            if (!fs::remove(resources->bridge_config, error) || error) {
                return fail(std::string(messages::XHTTP_CLEANUP_FAILED));
            }
        }
    }

    // Needed in every mode, "system" included, to build the configuration.
    auto own = own_executable_name(deps.executable_path);
    if (!own) {
        return std::unexpected(own.error());
    }
    const std::string xray_text = display_path(resources->xray);
    // The bridge core's path goes into the configuration only for XHTTP.
    const std::optional<std::string_view> xray_path =
        xhttp ? std::optional<std::string_view>(xray_text) : std::nullopt;
    auto config = apply_connection_mode(std::move(proxy_outbound), mode, std::move(applications),
                                        *own, xray_path);
    if (!config) {
        return std::unexpected(config.error());
    }
    if (xhttp) {
        // The rule is derived from the bridge's configuration, so it needs the bridge built above.
        if (auto added = add_xhttp_adapter_rule(*config, bridge->config); !added) {
            return std::unexpected(added.error());
        }
    }

    // The extension is replaced: for a file named config.json this gives config.json.tmp beside
    // it.
    fs::path temporary = resources->vpn_config;
    temporary.replace_extension("json.tmp");
    if (auto written = write_tun_config(*deps.file_ops, temporary, *config); !written) {
        return std::unexpected(written.error());
    }
    // Activated before the check, so the tunnel core checks the file under its final name.
    if (auto activated = activate_config_file(temporary, resources->vpn_config); !activated) {
        return std::unexpected(activated.error());
    }
    auto checked =
        run_core_check(deps, resources->sing_box, {"check", "-c", resources->vpn_config.string()});
    if (!checked) {
        return fail(with_cause(messages::CONFIG_CHECK_FAILED, checked.error().message));
    }
    if (*checked != 0) {
        return fail(std::string(messages::PROFILE_REJECTED));
    }

    // Reached only after the tunnel core accepted the configuration.
    if (auto started = run_controller_command(deps, "start"); !started) {
        return std::unexpected(started.error());
    }
    if (xhttp) {
        // The bridge listens on the port that the tunnel core's outbound points at, so that port
        // is the one confirmed.
        const auto port = json::as_unsigned(bridge->outbound.value("server_port", json::Value()));
        if (auto confirmed = confirm_bridge_listener(deps, *resources,
                                                     static_cast<std::uint16_t>(port.value_or(0)));
            !confirmed) {
            return std::unexpected(confirmed.error());
        }
    }
    // Logged only when every step, the bridge confirmation included, has passed.
    record_health_event(deps, "started");
    return query_vpn_status(deps);
}

}  // namespace tovrin::controller
