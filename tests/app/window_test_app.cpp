// The desktop application with the test suite's page and command bodies that finish when the
// window tests need them to: check_nodes answers after 400 ms, vpn_status at once (or restarts
// the program once, see below), start_vpn only after a minute; the others are the program's own.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/startup.hpp"
#include "platform/platform.hpp"
#include "test_hooks/test_hooks.hpp"

namespace {

class WindowTestServices final : public tovrin::app::Services {
  public:
    using Answer = tovrin::app::Answer;
    using App = tovrin::shell::AppHandle;

    Answer start_vpn(const App&, const std::string&, const std::vector<std::string>&) override {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return tovrin::fail("too late");
    }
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
    Answer check_nodes(const App&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return tovrin::json::Record{{"running", false}, {"results", tovrin::json::Record::array()}};
    }
};

}  // namespace

int main() {
    static auto* services = new WindowTestServices;
    tovrin::app::run(*services, tovrin::test_hooks::from_environment());
    tovrin::platform::end_process(0);
}
