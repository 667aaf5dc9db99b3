// The port of a check: the system's choice, never one that another check in flight holds, even
// after that check let its socket go for its core.

#include "node_checks/check_port.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tovrin::node_checks {
namespace {

TEST(CheckPort, APortThatACheckInFlightHoldsIsNotHandedOutAgain) {
    std::optional<CheckPort> first;
    {
        auto reserved = CheckPort::reserve();
        ASSERT_TRUE(reserved.has_value()) << reserved.error().message;
        first.emplace(std::move(*reserved));
    }
    const std::uint16_t held = first->port();
    first->release_socket();  // its core is starting

    // The system offers the held port first, as it may while nothing is bound there.
    int offers = 0;
    const ListenerOpener held_first = [&] {
        return ++offers == 1 ? platform::LoopbackListener::open(held)
                             : platform::LoopbackListener::open();
    };
    {
        auto second = CheckPort::reserve(held_first);
        ASSERT_TRUE(second.has_value()) << second.error().message;
        EXPECT_NE(second->port(), held);
        EXPECT_EQ(offers, 2);
    }

    // Once the first check has ended, its port may be used again.
    first.reset();
    offers = 0;
    auto third = CheckPort::reserve(held_first);
    ASSERT_TRUE(third.has_value()) << third.error().message;
    EXPECT_EQ(third->port(), held);
}

TEST(CheckPort, ASystemThatOffersOnlyHeldPortsOrNoneGivesAnError) {
    auto first = CheckPort::reserve();
    ASSERT_TRUE(first.has_value());
    const std::uint16_t held = first->port();
    first->release_socket();
    int offers = 0;
    // Every offer is the held port: it cannot be bound twice, so each one after the first fails.
    const auto always_held = [&] {
        ++offers;
        return platform::LoopbackListener::open(held);
    };
    EXPECT_FALSE(CheckPort::reserve(always_held).has_value());
    EXPECT_LE(offers, CheckPort::MAX_OFFERS);
    const auto none = []() -> Result<platform::LoopbackListener> { return fail("no sockets"); };
    EXPECT_FALSE(CheckPort::reserve(none).has_value());
}

}  // namespace
}  // namespace tovrin::node_checks
