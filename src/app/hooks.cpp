#include "app/hooks.hpp"

#include "app/contexts.hpp"
#include "controller/health_watchdog.hpp"
#include "onboarding/import_offers.hpp"

#include "node_checks/cancel_flag.hpp"
#include "platform/platform.hpp"

namespace tovrin::app {

void handle_import_link(const shell::AppHandle& app, const std::string& argument) {
    onboarding::handle_import_link(app.state<onboarding::Onboarding>(), offer_shell(app), argument);
}

void spawn_health_watchdog(const shell::AppHandle& app) {
    controller::spawn_health_watchdog(connection_context(app));
}

void cancel_all_probes() {
    // No probe helpers run yet; the flag is still set, as at every exit.
    node_checks::NODE_CHECKS_CANCELLED.store(true);
}

bool probe_helper_main() {
    const std::vector<std::string> arguments = platform::command_line();
    // The node-probe form is recognised; the work of that form is not built yet, so the helper
    // ends at once.
    return arguments.size() >= 2 && arguments[1] == "--tovrin-node-probe";
}

}  // namespace tovrin::app
