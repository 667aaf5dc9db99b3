/*
 * Builds, from the application handle, the settings and callbacks each subsystem needs from the
 * running application. Where the instrumentation supplies a value, it replaces the product
 * default: connectivity settings, process runner, extra CA file and plugin adjustments. Blocking
 * work goes to runtime::blocking_pool without waiting. Operation locking wraps lock_controller in
 * a shared ControllerGuard. The callbacks capture the handle, the paths or an already built
 * connection bundle by value, so none of them refers into the caller's frame.
 */
#include "app/subsystem_wiring.hpp"

#include <chrono>

#include "app/instrumentation.hpp"
#include "common/runtime.hpp"
#include "controller/connectivity.hpp"
#include "controller/controller_lock.hpp"
#include "controller/update_stop.hpp"
#include "controller/vpn_commands.hpp"
#include "shell/updater/updater.hpp"
#include "subscription/subscription_view.hpp"

namespace tovrin::app {

namespace {

// The product's connectivity-check settings, or the instrumentation's in their place.
controller::ConnectivitySettings connectivity() {
    // When the instrumentation has connectivity settings, they are used whole; nothing is merged
    // with the product's settings.
    if (const auto& settings = instrumentation().connectivity) {
        return *settings;
    }
    return controller::connectivity_settings();
}

}  // namespace

controller::ConnectionDependencies connection_dependencies(const shell::AppHandle& app) {
    // The process runner keeps the default from ConnectionDependencies unless the instrumentation
    // supplies one.
    controller::ConnectionDependencies deps{app.paths()};
    deps.connectivity = connectivity();
    if (controller::ProcessRunner* processes = instrumentation().processes) {
        deps.processes = processes;
    }
    // Queues the task on the shared pool and returns at once, without waiting for the task to run.
    deps.run_blocking = [](std::function<void()> task) {
        runtime::blocking_pool().spawn(std::move(task));
    };
    return deps;
}

subscription::SubscriptionDependencies subscription_dependencies(const shell::AppHandle& app) {
    subscription::SubscriptionDependencies deps;
    // Only the address is stored, so the object that app.paths() refers to must outlive deps.
    deps.paths = &app.paths();
    deps.app_version = app.config().version;
    deps.client.extra_ca_file = instrumentation().extra_ca_file;
    // Each call makes a new ControllerGuard and shares it, so the guard lives until the last copy
    // of the pointer is gone.
    deps.controller.lock = [] {
        return std::make_shared<controller::ControllerGuard>(controller::lock_controller());
    };
    // The connection bundle is built once, when deps is built, and is not rebuilt for each call.
    deps.controller.ensure_disconnected = [connection = connection_dependencies(app)] {
        return controller::ensure_vpn_disconnected(connection);
    };
    return deps;
}

updates::PluginSettings update_plugins(const shell::AppHandle& app) {
    // Works on a copy of the configuration's plugins, so adjust never changes app.config() itself.
    updates::PluginSettings plugins = app.config().plugins;
    if (const auto& adjust = instrumentation().adjust_plugins) {
        adjust(plugins);
    }
    return plugins;
}

updates::UpdateContext update_context(const shell::AppHandle& app) {
    updates::UpdateContext context;
    context.plugins = update_plugins(app);
    shell::updater::UpdaterSettings settings = shell::updater::updater_settings(app);
    // For example, plugins without an "updater" entry leave settings.config null, rather than
    // keeping whatever updater_settings put there.
    if (const auto entry = context.plugins.find("updater"); entry != context.plugins.end()) {
        settings.config = entry->second;
    } else {
        settings.config = nullptr;
    }
    settings.extra_ca_file = instrumentation().extra_ca_file;
    // Captures settings by value, so every builder sees the settings as they stood here, extra CA
    // file included.
    context.make_builder = [settings] { return shell::updater::UpdaterBuilder(settings); };
    context.extra_ca_file = settings.extra_ca_file;
    context.lock_controller = [] {
        return std::make_shared<controller::ControllerGuard>(controller::lock_controller());
    };
    context.confirm_vpn_stopped = [connection = connection_dependencies(app)] {
        return controller::confirm_vpn_stopped_for_update(connection);
    };
    context.run_blocking = [](std::function<void()> task) {
        runtime::blocking_pool().spawn(std::move(task));
    };
    // Before the installer runs, exit_cleanup notifies the observer and then gives the plugins at
    // most 5 s to release.
    context.install = [app, settings](const updates::UpdateRecord& record,
                                      const updates::Package& package) {
        shell::updater::InstallOptions options;
        options.exit_cleanup = [app] {
            if (shell::Observer* observer = app.observer()) {
                observer->installer_started();
            }
            app.release_plugins(std::chrono::seconds(5));
        };
        return shell::updater::install(settings, record, package->view(), options);
    };
    context.restart = [app] { return app.restart(); };
    return context;
}

node_checks::NodeCheckContext node_check_context(const shell::AppHandle& app) {
    node_checks::NodeCheckContext context;
    context.resolve_resource =
        [paths = app.paths()](std::string_view relative) -> Result<std::filesystem::path> {
        auto dir = paths.resource_dir();
        if (!dir) {
            return std::unexpected(dir.error());
        }
        return *dir / relative;
    };
    // Reads the connectivity settings once; the endpoints and the CA file both come from them.
    const controller::ConnectivitySettings settings = connectivity();
    context.endpoints.assign(settings.urls.begin(), settings.urls.end());
    context.extra_ca_file = settings.extra_ca_file;
    return context;
}

node_checks::NodeCheckRunContext node_check_run_context(const shell::AppHandle& app) {
    node_checks::NodeCheckRunContext context;
    context.ensure_disconnected = [connection = connection_dependencies(app)] {
        return controller::ensure_vpn_disconnected(connection);
    };
    // The stored servers are read again on each call, not when the context is built.
    context.targets = [paths = app.paths()] { return subscription::node_check_targets(paths); };
    // The check context is built once and copied into the callback, so every target is checked
    // against the same endpoints.
    context.check = [check = node_check_context(app)](const subscription::NodeCheckTarget& target) {
        node_checks::check_node(target, check);
    };
    return context;
}

onboarding::OfferShell offer_shell(const shell::AppHandle& app) {
    onboarding::OfferShell shell;
    shell.raise_main_window = [app] {
        // When no window is named "main", nothing happens.
        if (auto window = app.window("main")) {
            window->raise();
        }
    };
    // The event carries no payload.
    shell.announce_offer = [app] { app.emit("subscription-import-offered", nullptr); };
    return shell;
}

}  // namespace tovrin::app
