#pragma once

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

// The command bodies, one per command of the page (cancel_node_checks is the command table's
// own). Each receives the values the table injects (the application handle, a managed state)
// and the page's arguments already read and checked. The program's bodies are AppServices;
// tests put fakes in their place.
class Services {
  public:
    virtual ~Services() = default;

    virtual Answer get_subscription(const shell::AppHandle& app) = 0;
    virtual Answer import_subscription(const shell::AppHandle& app,
                                       const std::string& subscription_url) = 0;
    virtual Answer refresh_subscription(const shell::AppHandle& app) = 0;
    virtual Answer select_server(const shell::AppHandle& app, const std::string& server_id) = 0;
    virtual Answer pending_import(onboarding::Onboarding& state) = 0;
    virtual Answer accept_import(const shell::AppHandle& app, const std::string& id) = 0;
    // Clears the pending offer when its id is `id`; never fails.
    virtual void dismiss_pending_import(onboarding::Onboarding& state, const std::string& id) = 0;
    virtual Answer open_subscription_page(const shell::AppHandle& app, const std::string& page) = 0;

    virtual Answer start_vpn(const shell::AppHandle& app, const std::string& mode,
                             const std::vector<std::string>& selected_paths) = 0;
    virtual Answer stop_vpn(const shell::AppHandle& app) = 0;
    virtual Answer vpn_status(const shell::AppHandle& app) = 0;
    virtual Answer list_running_apps() = 0;

    virtual Answer check_nodes(const shell::AppHandle& app) = 0;
    virtual Answer node_check_status() = 0;

    virtual Answer update_status(const shell::AppHandle& app, updates::Updates& state) = 0;
    virtual Answer check_update(const shell::AppHandle& app, updates::Updates& state) = 0;
    virtual Answer download_update(const shell::AppHandle& app, updates::Updates& state) = 0;
    virtual Answer cancel_update(updates::Updates& state) = 0;
    // On success the program ends before it answers.
    virtual Answer install_update(const shell::AppHandle& app, updates::Updates& state) = 0;
};

}  // namespace tovrin::app
