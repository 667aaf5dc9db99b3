// The optimised program that scripts/test builds first (build/release), executable and desktop
// module, carries no test hook: no text of the test settings or of the trace, and no work done for
// them. The test build's program is the control: it carries them, so a check that found nothing
// there would find nothing anywhere. Without a release build the release rows are skipped.

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "shell/gtk/single_instance.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Build {
    const char* name;
    fs::path program;
    fs::path module;  // the desktop module the program loads
    bool hooks;       // built with the test hooks
};

std::vector<Build> builds() {
    return {
        {"test build", TOVRIN_PRODUCT_EXE, TOVRIN_PRODUCT_MODULE, true},
        {"release build", TOVRIN_RELEASE_EXE, TOVRIN_RELEASE_MODULE, false},
    };
}

TEST(ReleaseBuildTest, TheProgramHoldsNoTextOfTheTestHooks) {
    // The settings' names, and words that only the trace writes.
    const std::vector<std::string> texts{
        "TOVRIN_TEST_",        "handed over to the running instance",
        "refused navigation ", "closing title ",
        "probes stopped",      ".elevation",
        "installer started",
    };
    for (const Build& build : builds()) {
        SCOPED_TRACE(build.name);
        if (!build.hooks && !fs::exists(build.program)) {
            GTEST_SKIP() << "no release build at " << build.program;
        }
        const auto program = platform::read_file(build.program);
        ASSERT_TRUE(program) << program.error().message;
        const auto module = platform::read_file(build.module);
        ASSERT_TRUE(module) << module.error().message;
        const std::string bytes = *program + *module;
        for (const std::string& text : texts) {
            EXPECT_EQ(bytes.find(text) != std::string::npos, build.hooks) << text;
        }
    }
}

// A later launch hands its arguments to the running instance (played by the test) and ends; a
// program with the test hooks notes that in the trace that the environment names, a release
// program reads no such setting and writes nothing.
TEST(ReleaseBuildTest, TheProgramReadsNoTestSetting) {
    for (const Build& build : builds()) {
        SCOPED_TRACE(build.name);
        if (!build.hooks && !fs::exists(build.program)) {
            GTEST_SKIP() << "no release build at " << build.program;
        }
        test_support::TempDir dir;
        ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        ::setenv("TOVRIN_TEST_TRACE", (dir / "trace").c_str(), 1);
        ::unsetenv("DISPLAY");

        shell::gtk::SingleInstanceOptions options;
        options.directory = shell::gtk::default_instance_directory("com.quelmora.vpn");
        auto running = shell::gtk::SingleInstanceGuard::acquire(options, {{"running"}, "/"});
        ASSERT_TRUE(running) << running.error().message;
        ASSERT_EQ((*running)->role(), shell::gtk::SingleInstanceGuard::Role::primary);
        std::optional<shell::SecondLaunch> received;
        (*running)->serve([&](shell::SecondLaunch launch) { received = std::move(launch); });

        platform::Command command;
        command.program = build.program;
        command.arguments = {"tovrinvpn://import?url=https%3A%2F%2Fexample.com%2Fsub"};
        auto later = platform::Process::start(command);
        ASSERT_TRUE(later) << later.error().message;
        EXPECT_TRUE(test_support::eventually(
            [&] {
                g_main_context_iteration(nullptr, FALSE);
                auto state = later->poll();
                return state && *state == platform::Process::State::ended;
            },
            30s));
        EXPECT_EQ(later->wait(), 0u);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->arguments.size(), 2u);

        if (build.hooks) {
            const auto trace = platform::read_file(dir / "trace");
            ASSERT_TRUE(trace) << trace.error().message;
            EXPECT_EQ(*trace, "handed over to the running instance\n");
        } else {
            EXPECT_FALSE(fs::exists(dir / "trace"));
        }
        (*running)->release();
        ::unsetenv("TOVRIN_TEST_TRACE");
    }
}

}  // namespace
}  // namespace tovrin::app
