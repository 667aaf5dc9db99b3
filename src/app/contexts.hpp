#pragma once

// What each subsystem needs of the running application, built from the application handle for
// one command or hook.

#include "controller/context.hpp"
#include "node_checks/check_node.hpp"
#include "node_checks/node_check_run.hpp"
#include "onboarding/import_offers.hpp"
#include "shell/app_handle.hpp"
#include "subscription/subscription_download.hpp"
#include "updates/context.hpp"

namespace tovrin::app {

// The connection code's paths, with the shared blocking pool and the connectivity-check
// settings (test builds read local endpoints from the environment).
controller::ConnectionContext connection_context(const shell::AppHandle& app);

// The subscription download: paths, version, the operation lock and the tunnel check. In test
// builds the environment variable TOVRIN_TEST_CA_FILE names an authority trusted besides the
// system's; release builds trust only the system's.
subscription::SubscriptionContext subscription_context(const shell::AppHandle& app);

// The configuration's plugin settings as the update code reads them. Test builds never use the
// compiled-in update channel, so no test reaches the product's endpoints: the environment
// variable TOVRIN_TEST_UPDATER_CONFIG (a JSON object) takes the place of the entry "updater",
// and without it the compiled-in entry counts as absent. Release builds read the configuration
// as it stands.
updates::PluginSettings update_plugins(const shell::AppHandle& app);

// The update commands: the channel, the updater component of the shell (which ends the process
// after giving up the single-instance guard), the operation lock and the stop of the tunnel,
// the blocking pool and the restart. In test builds TOVRIN_TEST_CA_FILE names an authority
// trusted besides the system's.
updates::UpdateContext update_context(const shell::AppHandle& app);

// The check of one server: the cores under the resource directory and the two connectivity-check
// endpoints. Test builds read in their place the environment variable TOVRIN_TEST_CHECK_URLS
// (two http or https URLs separated by one space) and trust TOVRIN_TEST_CA_FILE besides the
// system's authorities.
node_checks::NodeCheckContext node_check_context(const shell::AppHandle& app);

// The run of node checks: the operation lock, the tunnel check, the stored servers and the check
// of each.
node_checks::NodeCheckRunContext node_check_run_context(const shell::AppHandle& app);

// Import offers: the main window and the page's event.
onboarding::OfferShell offer_shell(const shell::AppHandle& app);

}  // namespace tovrin::app
