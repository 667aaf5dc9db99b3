#include "app/startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace tovrin::app {
namespace {

// The single-instance guard comes before everything else, so that a later launch ends before
// the updater, the opener or any window exists; both states exist before the command table.
TEST(StartupTest, RegistersEverythingInItsOrder) {
    shell::gtk::AppBuilder builder;
    Services services;
    register_all(builder, services);
    const std::vector<std::string> expected{
        "plugin single-instance",
        "plugin updater",
        "plugin opener",
        std::string("state ") + typeid(updates::Updates).name(),
        std::string("state ") + typeid(onboarding::Onboarding).name(),
        "setup",
        "commands",
    };
    EXPECT_EQ(builder.registrations(), expected);
}

// The launch key is what tells the embedded page's calls from any other: without the system's
// random source the program does not start, rather than make a key that could be guessed.
TEST(StartupDeathTest, WithoutTheRandomSourceTheProgramDoesNotStart) {
    test_support::TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    EXPECT_EXIT(
        {
            shell::gtk::AppBuilder builder;
            Services services;
            register_all(builder, services);
            builder.random_source([](std::span<unsigned char>) -> Result<> {
                return fail("the system's random source cannot be started");
            });
            build_application(builder);
        },
        ::testing::ExitedWithCode(101),
        "^error while building Tovrin VPN: the system's random source cannot be started\n$");
}

}  // namespace
}  // namespace tovrin::app
