#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "app/app_services.hpp"

namespace tovrin::app {
namespace {

// The single-instance guard comes before everything else, so that a later launch ends before
// the updater, the opener or any window exists; both states exist before the command table.
TEST(StartupTest, RegistersEverythingInItsOrder) {
    shell::gtk::AppBuilder builder;
    AppServices services;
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

}  // namespace
}  // namespace tovrin::app
