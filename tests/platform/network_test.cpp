#include "platform/network.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tovrin::platform {
namespace {

// Whether this process can bind 127.0.0.1 at the port now.
bool can_bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(ParseIpAddress, AcceptsOnlyTheStrictTextForms) {
    struct Case {
        std::string text;
        std::optional<IpAddress> address;
    };
    const IpFamily v4 = IpFamily::v4;
    const IpFamily v6 = IpFamily::v6;
    const Case cases[] = {
        {"203.0.113.7", IpAddress{v4, "203.0.113.7"}},
        {"0.0.0.0", IpAddress{v4, "0.0.0.0"}},
        {"255.255.255.255", IpAddress{v4, "255.255.255.255"}},
        {"256.1.1.1", std::nullopt},
        {"203.0.113.07", std::nullopt},  // a leading zero reads as octal elsewhere: refused
        {"203.0.113", std::nullopt},
        {"127.1", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {" 203.0.113.7", std::nullopt},
        {"203.0.113.7 ", std::nullopt},
        {std::string("203.0.113.7\0x", 13), std::nullopt},
        {"::1", IpAddress{v6, "::1"}},
        {"2001:DB8:0:0:0:0:0:1", IpAddress{v6, "2001:db8::1"}},
        {"::ffff:192.0.2.1", IpAddress{v6, "::ffff:192.0.2.1"}},
        {"[2001:db8::1]", std::nullopt},  // brackets belong to URLs, not to the address
        {"fe80::1%eth0", std::nullopt},
        {"2001:db8::1::2", std::nullopt},
        {"", std::nullopt},
        {"localhost", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_ip_address(c.text), c.address) << ::testing::PrintToString(c.text);
    }
}

TEST(ResolveHost, GivesTheAddressesOfALocalName) {
    const auto addresses = resolve_host("localhost");
    ASSERT_TRUE(addresses.has_value()) << addresses.error().message;
    bool loopback = false;
    for (const IpAddress& address : *addresses) {
        loopback = loopback || address == IpAddress{IpFamily::v4, "127.0.0.1"};
    }
    EXPECT_TRUE(loopback);
}

TEST(ResolveHost, RefusesANameWithANulByteWithoutALookup) {
    // Cut at the NUL, the name would be "localhost" and resolve.
    EXPECT_FALSE(resolve_host(std::string("localhost\0.invalid", 18)).has_value());
}

TEST(LoopbackListener, HoldsItsPortUntilDestroyed) {
    std::uint16_t port = 0;
    {
        auto listener = LoopbackListener::open();
        ASSERT_TRUE(listener.has_value()) << listener.error().message;
        const auto bound = listener->port();
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        port = *bound;
        EXPECT_NE(port, 0);
        EXPECT_FALSE(can_bind(port));

        LoopbackListener moved = std::move(*listener);
        EXPECT_EQ(moved.port(), Result<std::uint16_t>(port));
        EXPECT_FALSE(can_bind(port));
    }
    EXPECT_TRUE(can_bind(port));
}

TEST(TryLoopbackConnect, TellsAListeningPortFromAClosedOne) {
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener.has_value());
    const std::uint16_t open_port = listener->port().value();
    std::uint16_t closed_port = 0;
    {
        auto other = LoopbackListener::open();
        ASSERT_TRUE(other.has_value());
        closed_port = other->port().value();
    }
    EXPECT_EQ(try_loopback_connect(open_port, std::chrono::milliseconds(30)), Result<bool>(true));
    EXPECT_EQ(try_loopback_connect(closed_port, std::chrono::milliseconds(30)),
              Result<bool>(false));
}

}  // namespace
}  // namespace tovrin::platform
