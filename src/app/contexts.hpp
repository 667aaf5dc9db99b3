#pragma once

// What each subsystem needs of the running application, built from the application handle for
// one command or hook.

#include "controller/context.hpp"
#include "node_checks/check_node.hpp"
#include "node_checks/node_check_run.hpp"
#include "onboarding/import_offers.hpp"
#include "shell/app_handle.hpp"
#include "subscription/subscription_download.hpp"

namespace tovrin::app {

// The connection code's paths, with the shared blocking pool and the connectivity-check
// settings (test builds read local endpoints from the environment).
controller::ConnectionContext connection_context(const shell::AppHandle& app);

// The subscription download: paths, version, the operation lock and the tunnel check. In test
// builds the environment variable TOVRIN_TEST_CA_FILE names an authority trusted besides the
// system's; release builds trust only the system's.
subscription::SubscriptionContext subscription_context(const shell::AppHandle& app);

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
