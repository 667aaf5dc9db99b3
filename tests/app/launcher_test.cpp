// The executable's entry: a node-probe process never loads the desktop module or the window
// libraries, a desktop launch does, and a desktop module that cannot be loaded ends the launch
// with 101 and says why. The dynamic loader's own report (LD_DEBUG) tells which libraries a run
// loaded.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path PRODUCT = TOVRIN_PRODUCT_EXE;
const fs::path PRODUCT_MODULE = TOVRIN_PRODUCT_MODULE;

// Libraries only the desktop half of the program needs.
const std::vector<std::string> DESKTOP_LIBRARIES{"libgtk-3.so", "libwebkit2gtk-4.1.so",
                                                 "quelmoravpn-desktop.so"};

class LauncherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No display: a desktop launch ends with 101 once it has loaded the module and tried to
        // open one. The instance guard and the program's folders stay in the test's directory.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
            ::setenv(name, dir_.path().c_str(), 1);
        }
    }

    // Runs the program with the loader's report of the libraries it loads on its error stream.
    static platform::Finished run(const fs::path& program, std::vector<std::string> arguments) {
        platform::Command command;
        command.program = program;
        command.arguments = std::move(arguments);
        command.error = platform::Stdio::pipe;
        command.time_limit = 60s;
        ::setenv("LD_DEBUG", "files", 1);
        auto finished = platform::run_to_end(command);
        ::unsetenv("LD_DEBUG");
        EXPECT_TRUE(finished) << finished.error().message;
        return finished ? *finished : platform::Finished{};
    }

    test_support::TempDir dir_;
};

TEST_F(LauncherTest, OnlyADesktopLaunchLoadsTheWindowLibraries) {
    test_support::write_bytes(dir_ / "sing-box.exe", "not run");
    struct Case {
        std::vector<std::string> arguments;
        std::uint32_t status;
        bool desktop;
    };
    const std::vector<Case> cases{
        // A whole probe command line whose input ends at once: no core, no desktop.
        {{"--tovrin-node-probe", "sing-box", (dir_ / "sing-box.exe").string()}, 0, false},
        {{"--tovrin-node-probe"}, 0, false},
        {{"tovrinvpn://import?url=x"}, 101, true},
        {{}, 101, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "(no arguments)" : c.arguments[0]);
        const platform::Finished finished = run(PRODUCT, c.arguments);
        EXPECT_EQ(finished.exit_code, c.status) << finished.error;
        for (const std::string& library : DESKTOP_LIBRARIES) {
            EXPECT_EQ(finished.error.find(library) != std::string::npos, c.desktop) << library;
        }
    }
}

TEST_F(LauncherTest, WithoutItsDesktopModuleALaunchEndsWith101AndSaysWhy) {
    const fs::path alone = dir_ / "alone" / PRODUCT.filename();
    fs::create_directories(alone.parent_path());
    fs::copy_file(PRODUCT, alone);
    const fs::path module = alone.parent_path() / PRODUCT_MODULE.filename();

    const platform::Finished finished = run(alone, {});
    EXPECT_EQ(finished.exit_code, 101u);
    const std::string said =
        "Tovrin VPN could not load its desktop module " + module.string() + ": ";
    EXPECT_NE(finished.error.find(said), std::string::npos) << finished.error;

    // Beside a module, the same copy goes on to the desktop application.
    fs::copy_file(PRODUCT_MODULE, module);
    const platform::Finished desktop = run(alone, {});
    EXPECT_EQ(desktop.exit_code, 101u);
    EXPECT_NE(desktop.error.find("error while building Tovrin VPN: cannot open the display\n"),
              std::string::npos)
        << desktop.error;
}

}  // namespace
}  // namespace tovrin::app
