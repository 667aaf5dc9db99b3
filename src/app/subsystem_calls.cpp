/*
 * Forwards start-up and exit calls to the subsystems. Each function turns the application handle
 * into what its subsystem takes, such as the managed onboarding state with offer_shell or
 * connection_dependencies, and then calls that subsystem's function.
 */
#include "app/subsystem_calls.hpp"

#include "app/subsystem_wiring.hpp"
#include "controller/health_watchdog.hpp"
#include "onboarding/import_offers.hpp"

#include "node_checks/probe_processes.hpp"

namespace tovrin::app {

void handle_import_link(const shell::AppHandle& app, const std::string& argument) {
    onboarding::handle_import_link(app.state<onboarding::Onboarding>(), offer_shell(app), argument);
}

void spawn_health_watchdog(const shell::AppHandle& app) {
    controller::spawn_health_watchdog(connection_dependencies(app));
}

void cancel_all_probes() {
    node_checks::cancel_all_probes();
}

}  // namespace tovrin::app
