#pragma once

// What each subsystem needs of the running application, built from the application handle for
// one command body or one call of start-up.

#include "controller/dependencies.hpp"
#include "node_checks/check_node.hpp"
#include "node_checks/node_check_run.hpp"
#include "onboarding/import_offers.hpp"
#include "shell/app_handle.hpp"
#include "subscription/subscription_download.hpp"
#include "updates/context.hpp"

namespace tovrin::app {

// The connection code's paths, with the shared blocking pool, the process runner in force and
// the connectivity-check settings (test builds read local endpoints from the environment).
controller::ConnectionDependencies connection_dependencies(const shell::AppHandle& app);

// The subscription download: paths, version, the operation lock and the tunnel check. It trusts
// the system's authorities and, in an instrumented test build, the extra one installed.
subscription::SubscriptionDependencies subscription_dependencies(const shell::AppHandle& app);

// The configuration's plugin settings as the update code reads them: as they stand, unless the
// instrumentation adjusts them (test builds put a local update channel in place of the
// compiled-in one).
updates::PluginSettings update_plugins(const shell::AppHandle& app);

// The update commands: the channel, the updater component of the shell (which ends the process
// after giving up the single-instance guard), the operation lock and the stop of the tunnel,
// the blocking pool and the restart. The manifest request also trusts the instrumentation's
// extra authority.
updates::UpdateContext update_context(const shell::AppHandle& app);

// The check of one server: the cores under the resource directory and the two connectivity-check
// endpoints, the instrumentation's in place of the product's when it has them.
node_checks::NodeCheckContext node_check_context(const shell::AppHandle& app);

// The run of node checks: the operation lock, the tunnel check, the stored servers and the check
// of each.
node_checks::NodeCheckRunContext node_check_run_context(const shell::AppHandle& app);

// Import offers: the main window and the page's event.
onboarding::OfferShell offer_shell(const shell::AppHandle& app);

}  // namespace tovrin::app
