// The desktop application with the test suite's page and command bodies that finish when the
// window tests need them to: check_nodes answers after 400 ms, vpn_status at once (or restarts
// the program once, see below), start_vpn only after a minute; the others are the program's own.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_services.hpp"
#include "app/startup.hpp"
#include "platform/platform.hpp"

namespace {

class WindowTestServices final : public tovrin::app::Services {
  public:
    using Answer = tovrin::app::Answer;
    using App = tovrin::shell::AppHandle;

    Answer get_subscription(const App& app) override { return real_.get_subscription(app); }
    Answer import_subscription(const App& app, const std::string& url) override {
        return real_.import_subscription(app, url);
    }
    Answer refresh_subscription(const App& app) override { return real_.refresh_subscription(app); }
    Answer select_server(const App& app, const std::string& id) override {
        return real_.select_server(app, id);
    }
    Answer pending_import(tovrin::onboarding::Onboarding& state) override {
        return real_.pending_import(state);
    }
    Answer accept_import(const App& app, const std::string& id) override {
        return real_.accept_import(app, id);
    }
    void dismiss_pending_import(tovrin::onboarding::Onboarding& state,
                                const std::string& id) override {
        real_.dismiss_pending_import(state, id);
    }
    Answer open_subscription_page(const App& app, const std::string& page) override {
        return real_.open_subscription_page(app, page);
    }
    Answer start_vpn(const App&, const std::string&, const std::vector<std::string>&) override {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return tovrin::fail("too late");
    }
    Answer stop_vpn(const App& app) override { return real_.stop_vpn(app); }
    Answer vpn_status(const App& app) override {
        // With TOVRIN_TEST_RESTART_MARKER naming a file that does not exist yet, the first
        // status query makes the file and restarts the program.
        const char* marker = std::getenv("TOVRIN_TEST_RESTART_MARKER");
        if (marker != nullptr && !std::filesystem::exists(marker)) {
            std::ofstream(marker) << "restarted";
            auto restarted = app.restart();
            return std::unexpected(restarted.error());
        }
        return tovrin::json::Record{{"connected", false}, {"message", "Не подключено"}};
    }
    Answer list_running_apps() override { return real_.list_running_apps(); }
    Answer check_nodes(const App&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return tovrin::json::Record{{"running", false}, {"results", tovrin::json::Record::array()}};
    }
    Answer node_check_status() override { return real_.node_check_status(); }
    Answer update_status(const App& app, tovrin::updates::Updates& state) override {
        return real_.update_status(app, state);
    }
    Answer check_update(const App& app, tovrin::updates::Updates& state) override {
        return real_.check_update(app, state);
    }
    Answer download_update(const App& app, tovrin::updates::Updates& state) override {
        return real_.download_update(app, state);
    }
    Answer cancel_update(tovrin::updates::Updates& state) override {
        return real_.cancel_update(state);
    }
    Answer install_update(const App& app, tovrin::updates::Updates& state) override {
        return real_.install_update(app, state);
    }

  private:
    tovrin::app::AppServices real_;
};

}  // namespace

int main() {
    static auto* services = new WindowTestServices;
    tovrin::app::run(*services);
    tovrin::platform::end_process(0);
}
