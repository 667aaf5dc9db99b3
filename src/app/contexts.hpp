#pragma once

// What each subsystem needs of the running application, built from the application handle for
// one command or hook.

#include "controller/context.hpp"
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

// Import offers: the main window and the page's event.
onboarding::OfferShell offer_shell(const shell::AppHandle& app);

}  // namespace tovrin::app
