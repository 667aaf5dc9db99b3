/*
 * The program's default command bodies. Each one builds the subsystem's dependencies or context
 * from the handle, calls the subsystem, and turns the Result into JSON with as_answer, passing a
 * failure's error through unchanged. A few shape the answer themselves: list_running_apps builds
 * an array, while open_subscription_page and install_update answer null on success.
 * Instrumentation can replace the service site that pages are opened on.
 */
#include "app/services.hpp"

#include "app/instrumentation.hpp"
#include "app/messages.hpp"
#include "app/subsystem_wiring.hpp"
#include "common/clock.hpp"
#include "controller/vpn_commands.hpp"
#include "controller/windows/running_apps.hpp"
#include "node_checks/node_check_run.hpp"
#include "node_checks/status_table.hpp"
#include "onboarding/import_offers.hpp"
#include "subscription/subscription_download.hpp"
#include "subscription/subscription_view.hpp"
#include "updates/update_check.hpp"
#include "updates/update_download.hpp"
#include "updates/update_install.hpp"

namespace tovrin::app {

namespace {

template <class T>
Answer as_answer(const Result<T>& value) {
    if (!value) {
        return std::unexpected(value.error());
    }
    json::Record out;
    to_json(out, *value);
    return out;
}

}  // namespace

Answer Services::get_subscription(const shell::AppHandle& app) {
    return as_answer(subscription::get_subscription(app.paths()));
}

// The dependencies are rebuilt from the handle on each call. Nothing is cached between calls.
Answer Services::import_subscription(const shell::AppHandle& app,
                                     const std::string& subscription_url) {
    return as_answer(
        subscription::import_subscription(subscription_dependencies(app), subscription_url));
}

Answer Services::refresh_subscription(const shell::AppHandle& app) {
    return as_answer(subscription::refresh_subscription(subscription_dependencies(app)));
}

Answer Services::select_server(const shell::AppHandle& app, const std::string& server_id) {
    return as_answer(subscription::select_server(subscription_dependencies(app), server_id));
}

Answer Services::pending_import(onboarding::Onboarding& state) {
    return onboarding::pending_import_view(onboarding::pending_import(state, Clock::system()));
}

// The lambda captures deps by reference, so it may only be called while this body is running.
Answer Services::accept_import(const shell::AppHandle& app, const std::string& id) {
    const subscription::SubscriptionDependencies deps = subscription_dependencies(app);
    return as_answer(onboarding::accept_import(
        app.state<onboarding::Onboarding>(), Clock::system(), id, [&deps](std::string_view link) {
            return subscription::import_subscription_url(deps, link);
        }));
}

void Services::dismiss_pending_import(onboarding::Onboarding& state, const std::string& id) {
    onboarding::dismiss_pending_import(state, id);
}

Answer Services::open_subscription_page(const shell::AppHandle& app, const std::string& page) {
    // The opener borrows app by reference. The site is the installed override when one is set, and
    // otherwise the default from onboarding.
    auto opened = onboarding::open_subscription_page(
        page, [&app](std::string_view url) { return app.open_url(url); },
        instrumentation().service_site.value_or(std::string(onboarding::service_site())));
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // Opening a page gives the page no value, only null.
    return json::Record(nullptr);
}

Answer Services::start_vpn(const shell::AppHandle& app, const std::string& mode,
                           const std::vector<std::string>& selected_paths) {
    return as_answer(controller::start_vpn(connection_dependencies(app), mode, selected_paths));
}

Answer Services::stop_vpn(const shell::AppHandle& app) {
    return as_answer(controller::stop_vpn(connection_dependencies(app)));
}

Answer Services::vpn_status(const shell::AppHandle& app) {
    return as_answer(controller::vpn_status(connection_dependencies(app)));
}

Answer Services::list_running_apps() {
    auto apps = controller::list_running_apps();
    if (!apps) {
        return std::unexpected(apps.error());
    }
    // The array is filled in the order the subsystem lists the apps, one record per app.
    json::Record out = json::Record::array();
    for (const controller::RunningApp& entry : *apps) {
        json::Record item;
        to_json(item, entry);
        out.push_back(std::move(item));
    }
    return out;
}

Answer Services::check_nodes(const shell::AppHandle& app) {
    return as_answer(node_checks::check_nodes(node_check_run_context(app)));
}

// The status comes back as a plain value and cannot fail, so it is serialised directly.
Answer Services::node_check_status() {
    json::Record out;
    to_json(out, node_checks::node_check_status());
    return out;
}

Answer Services::update_status(const shell::AppHandle& app, updates::Updates& state) {
    // update_status returns a plain value. Wrapping it in a Result lets as_answer serialise it
    // like the other bodies.
    return as_answer(
        Result<updates::UpdateStatus>(updates::update_status(update_plugins(app), state)));
}

Answer Services::check_update(const shell::AppHandle& app, updates::Updates& state) {
    return as_answer(updates::check_update(update_context(app), state));
}

Answer Services::download_update(const shell::AppHandle& app, updates::Updates& state) {
    return as_answer(updates::download_update(update_context(app), state));
}

Answer Services::cancel_update(updates::Updates& state) {
    // cancel_update is wrapped the same way and always answers with the resulting status.
    return as_answer(Result<updates::UpdateStatus>(updates::cancel_update(state)));
}

Answer Services::install_update(const shell::AppHandle& app, updates::Updates& state) {
    // A successful install normally ends the process. Null is answered only if install_update
    // returns success anyway.
    auto installed = updates::install_update(update_context(app), state);
    if (!installed) {
        return std::unexpected(installed.error());
    }
    return json::Record(nullptr);
}

}  // namespace tovrin::app
