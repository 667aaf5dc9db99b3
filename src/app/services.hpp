#pragma once

// The command bodies, one per command of the page (cancel_node_checks is the command table's
// own). Each receives the values the table injects (the application handle, a managed state)
// and the page's arguments already read and checked, and answers with the JSON value the page
// receives or the message it shows.
//
// Every method is the program's own body (services.cpp). A test double derives from Services
// and overrides only the bodies it wants to replace; the others stay the program's.
//
// Wiring a body: the method in services.cpp calls the subsystem's function and turns its value
// into JSON with `as_answer`. The subsystem's function takes what it needs (paths, its
// dependencies) from the handle through subsystem_wiring.hpp; the shell knows nothing of
// subsystems. Nothing else changes: the command table already reads the page's arguments, picks
// the thread and answers the page.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/json.hpp"
#include "onboarding/onboarding.hpp"
#include "shell/app_handle.hpp"
#include "updates/updates.hpp"

namespace tovrin::app {

// A command body's answer: the JSON value the page receives, or the message it shows.
using Answer = Result<json::Record>;

class Services {
  public:
    virtual ~Services() = default;

    // Subscriptions and import offers.
    virtual Answer get_subscription(const shell::AppHandle& app);
    virtual Answer import_subscription(const shell::AppHandle& app,
                                       const std::string& subscription_url);
    virtual Answer refresh_subscription(const shell::AppHandle& app);
    virtual Answer select_server(const shell::AppHandle& app, const std::string& server_id);
    virtual Answer pending_import(onboarding::Onboarding& state);
    virtual Answer accept_import(const shell::AppHandle& app, const std::string& id);
    // Clears the pending offer when its id is `id`; never fails.
    virtual void dismiss_pending_import(onboarding::Onboarding& state, const std::string& id);
    virtual Answer open_subscription_page(const shell::AppHandle& app, const std::string& page);

    // The connection.
    virtual Answer start_vpn(const shell::AppHandle& app, const std::string& mode,
                             const std::vector<std::string>& selected_paths);
    virtual Answer stop_vpn(const shell::AppHandle& app);
    virtual Answer vpn_status(const shell::AppHandle& app);
    virtual Answer list_running_apps();

    // Node checks.
    virtual Answer check_nodes(const shell::AppHandle& app);
    virtual Answer node_check_status();

    // Updates.
    virtual Answer update_status(const shell::AppHandle& app, updates::Updates& state);
    virtual Answer check_update(const shell::AppHandle& app, updates::Updates& state);
    virtual Answer download_update(const shell::AppHandle& app, updates::Updates& state);
    virtual Answer cancel_update(updates::Updates& state);
    // On success the program ends before it answers.
    virtual Answer install_update(const shell::AppHandle& app, updates::Updates& state);
};

}  // namespace tovrin::app
