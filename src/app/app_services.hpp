#pragma once

// The program's command bodies.
//
// Wiring a body: the method in app_services.cpp calls the subsystem's function and turns its
// value into JSON with the subsystem's to_json. The
// subsystem's function takes what it needs (paths, a context struct) from the handle; the shell
// knows nothing of subsystems. Nothing else changes: the command table already reads the page's
// arguments, picks the thread and answers the page.

#include "app/services.hpp"

namespace tovrin::app {

class AppServices final : public Services {
  public:
    Answer get_subscription(const shell::AppHandle& app) override;
    Answer import_subscription(const shell::AppHandle& app,
                               const std::string& subscription_url) override;
    Answer refresh_subscription(const shell::AppHandle& app) override;
    Answer select_server(const shell::AppHandle& app, const std::string& server_id) override;
    Answer pending_import(onboarding::Onboarding& state) override;
    Answer accept_import(const shell::AppHandle& app, const std::string& id) override;
    void dismiss_pending_import(onboarding::Onboarding& state, const std::string& id) override;
    Answer open_subscription_page(const shell::AppHandle& app, const std::string& page) override;
    Answer start_vpn(const shell::AppHandle& app, const std::string& mode,
                     const std::vector<std::string>& selected_paths) override;
    Answer stop_vpn(const shell::AppHandle& app) override;
    Answer vpn_status(const shell::AppHandle& app) override;
    Answer list_running_apps() override;
    Answer check_nodes(const shell::AppHandle& app) override;
    Answer node_check_status() override;
    Answer update_status(const shell::AppHandle& app, updates::Updates& state) override;
    Answer check_update(const shell::AppHandle& app, updates::Updates& state) override;
    Answer download_update(const shell::AppHandle& app, updates::Updates& state) override;
    Answer cancel_update(updates::Updates& state) override;
    Answer install_update(const shell::AppHandle& app, updates::Updates& state) override;
};

}  // namespace tovrin::app
