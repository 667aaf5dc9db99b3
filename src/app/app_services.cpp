/*
 * AppServices overrides every body of Services. Only get_subscription, stop_vpn and vpn_status
 * call a subsystem and turn its Result into JSON through as_answer. Every other override ignores
 * its arguments and answers with a failure built from the command's name. Each connection command
 * gets a ConnectionContext built fresh for that call from the handle's paths and a hook onto the
 * shared blocking pool.
 */
#include "app/app_services.hpp"

#include "app/messages.hpp"
#include "common/runtime.hpp"
#include "controller/vpn_commands.hpp"
#include "subscription/subscription_view.hpp"

namespace tovrin::app {

namespace {

// The message becomes the error side of the Answer, so the page receives it as the call's failure
// and not as a value.
Answer not_available_yet(std::string_view command) {
    return fail(messages::not_available_yet(command));
}

template <class T>
Answer as_answer(const Result<T>& value) {
    // A failure passes its error through unchanged. A success is written into a fresh Record by
    // the to_json overload found for T, so each T used here needs one.
    if (!value) {
        return std::unexpected(value.error());
    }
    json::Record out;
    to_json(out, *value);
    return out;
}

// What the connection code needs of the application: its paths, and the shared blocking pool.
controller::ConnectionContext connection_context(const shell::AppHandle& app) {
    controller::ConnectionContext context{app.paths()};
    // The hook captures nothing and hands each task to the blocking pool instead of running it on
    // the calling thread.
    context.run_blocking = [](std::function<void()> task) {
        runtime::blocking_pool().spawn(std::move(task));
    };
    return context;
}

}  // namespace

Answer AppServices::get_subscription(const shell::AppHandle& app) {
    return as_answer(subscription::get_subscription(app.paths()));
}

// The handle and the URL are unnamed and unused, so any argument gets the same failure.
Answer AppServices::import_subscription(const shell::AppHandle&, const std::string&) {
    return not_available_yet("import_subscription");
}

Answer AppServices::refresh_subscription(const shell::AppHandle&) {
    return not_available_yet("refresh_subscription");
}

Answer AppServices::select_server(const shell::AppHandle&, const std::string&) {
    return not_available_yet("select_server");
}

Answer AppServices::pending_import(onboarding::Onboarding&) {
    return not_available_yet("pending_import");
}

Answer AppServices::accept_import(const shell::AppHandle&, const std::string&) {
    return not_available_yet("accept_import");
}

void AppServices::dismiss_pending_import(onboarding::Onboarding&, const std::string&) {
    // Import offers are not recorded yet, so there is none to clear.
}

Answer AppServices::open_subscription_page(const shell::AppHandle&, const std::string&) {
    return not_available_yet("open_subscription_page");
}

Answer AppServices::start_vpn(const shell::AppHandle&, const std::string&,
                              const std::vector<std::string>&) {
    return not_available_yet("start_vpn");
}

Answer AppServices::stop_vpn(const shell::AppHandle& app) {
    // The context is rebuilt on every call and nothing is shared between stop_vpn and vpn_status.
    return as_answer(controller::stop_vpn(connection_context(app)));
}

Answer AppServices::vpn_status(const shell::AppHandle& app) {
    return as_answer(controller::vpn_status(connection_context(app)));
}

Answer AppServices::list_running_apps() {
    return not_available_yet("list_running_apps");
}

Answer AppServices::check_nodes(const shell::AppHandle&) {
    return not_available_yet("check_nodes");
}

Answer AppServices::node_check_status() {
    return not_available_yet("node_check_status");
}

Answer AppServices::update_status(const shell::AppHandle&, updates::Updates&) {
    return not_available_yet("update_status");
}

Answer AppServices::check_update(const shell::AppHandle&, updates::Updates&) {
    return not_available_yet("check_update");
}

Answer AppServices::download_update(const shell::AppHandle&, updates::Updates&) {
    return not_available_yet("download_update");
}

Answer AppServices::cancel_update(updates::Updates&) {
    return not_available_yet("cancel_update");
}

Answer AppServices::install_update(const shell::AppHandle&, updates::Updates&) {
    return not_available_yet("install_update");
}

}  // namespace tovrin::app
