/*
 * Tests for the loopback networking helpers: strict IP text parsing, name resolution, a listener
 * that holds its port, a short connect probe, and two ways of finding listeners that take
 * connections to 127.0.0.1. The first way parses the kernel's socket tables as text; the second
 * asks socket diagnostics. One test checks that both give the same inodes. Local helpers open real
 * sockets with plain POSIX calls so that each finder is tested against sockets whose address and
 * port are known.
 */
#include "platform/network.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/posix/proc_net_tcp.hpp"
#include "platform/posix/sock_diag.hpp"
#include "support/refusing_port.hpp"

namespace tovrin::platform {
namespace {

// Whether this process can bind 127.0.0.1 at the port now.
bool can_bind(std::uint16_t port) {
    // The socket only binds and never listens, and it is closed at once, so the probe does not
    // itself keep the port busy after it returns.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bind fails while another socket holds the port, so false here means the port is still taken.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The table requires four decimal IPv4 parts with no leading zeros, hex or shorthand, and no
// surrounding spaces. IPv6 text is given back in lowercase compressed form: "2001:DB8:0:0:0:0:0:1"
// becomes "2001:db8::1". Brackets, zone suffixes and host names are refused.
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
        // PrintToString escapes the NUL, so a failing case still names its text readably.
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

// The scope ends both the moved-from listener and the moved one, so the last check shows the port
// is released only then.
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

        // The port must stay held across the move. The descriptor travels with the object and is
        // not dropped by the moved-from one.
        LoopbackListener moved = std::move(*listener);
        EXPECT_EQ(moved.port(), Result<std::uint16_t>(port));
        EXPECT_FALSE(can_bind(port));
    }
    EXPECT_TRUE(can_bind(port));
}

// With a 30 ms limit, a listening port answers true, and a refused connection answers false rather
// than an error.
TEST(TryLoopbackConnect, TellsAListeningPortFromAClosedOne) {
    auto listener = LoopbackListener::open();
    ASSERT_TRUE(listener.has_value());
    const std::uint16_t open_port = listener->port().value();
    // Nothing listens there, and nothing else can start to while the test runs.
    auto refusing = test_support::RefusingPort::open();
    ASSERT_TRUE(refusing.has_value()) << refusing.error().message;
    const std::uint16_t closed_port = refusing->port();
    // The listener's backlog accepts the connection even though nothing calls accept.
    EXPECT_EQ(try_loopback_connect(open_port, std::chrono::milliseconds(30)), Result<bool>(true));
    EXPECT_EQ(try_loopback_connect(closed_port, std::chrono::milliseconds(30)),
              Result<bool>(false));
}

TEST(ProcNetTcp, FindsTheListenersThatTakeConnectionsTo127001) {
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 11 1\n"
        "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 12 1\n"
        // Another port, another address, a connection rather than a listener.
        "   2: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 13 1\n"
        "   3: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 14 1\n"
        "   4: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 0 15 1\n"
        // Cut short, or with a port that is not four hexadecimal digits.
        "   5: 0100007F:1F90 00000000:0000 0A\n"
        "   6: 0100007F:01F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 16 1\n"
        "   7: 0100007F:1f90 00000000:0000 0a 00000000:00000000 00:00000000 00000000 1000 0 17 1";
    EXPECT_EQ(posix::loopback_listener_inodes(v4, 8080), (std::vector<std::uint64_t>{11, 12, 17}));

    const std::string v6 =
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 21 1\n"
        "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 22 1\n"
        "   2: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000 0 23 1\n";  // ::1 does not take IPv4
    EXPECT_EQ(posix::loopback_listener_inodes(v6, 8080), (std::vector<std::uint64_t>{21, 22}));
    // Text with no valid rows gives an empty list, not an error.
    EXPECT_TRUE(posix::loopback_listener_inodes("garbage\n\n", 8080).empty());
}

// A listening socket of this process on `address` (IPv4 or IPv6 text) at `port`, 0 for any.
int listen_on(const char* address, std::uint16_t port = 0) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
    if (std::string(address).find(':') != std::string::npos) {
        family = AF_INET6;
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &v4->sin_addr);
        length = sizeof *v4;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failure is recorded and the descriptor is still returned.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length), 0) << address;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// getsockname fills in the family, and the family chooses which structure holds the port.
std::uint16_t port_of(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return ntohs(storage.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
}

// The listeners the kernel's socket tables show at the port.
std::vector<std::uint64_t> table_listener_inodes(std::uint16_t port) {
    std::vector<std::uint64_t> inodes;
    // A table that cannot be read adds nothing. IPv4 rows come before IPv6 rows in the result.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = read_file(table);
        if (text) {
            const auto found = posix::loopback_listener_inodes(*text, port);
            inodes.insert(inodes.end(), found.begin(), found.end());
        }
    }
    return inodes;
}

TEST(SockDiag, FindsTheSameListenersAsTheSocketTables) {
    struct Case {
        const char* address;
        bool reaches;  // takes connections to 127.0.0.1
    };
    const std::vector<Case> cases{
        {"127.0.0.1", true}, {"0.0.0.0", true}, {"::", true}, {"127.0.0.2", false}, {"::1", false},
    };
    for (const Case& c : cases) {
        const int fd = listen_on(c.address);
        const std::uint16_t port = port_of(fd);
        // A connection at the same port is no listener.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);

        const auto asked = posix::diag_loopback_listener_inodes(port);
        ASSERT_TRUE(asked) << "the socket diagnostics did not answer";
        EXPECT_EQ(*asked, table_listener_inodes(port)) << c.address;
        EXPECT_EQ(asked->size(), c.reaches ? 1u : 0u) << c.address;
        ::close(client);
        ::close(fd);
        // Once both sockets are closed, no listener remains at the port, and the answer is an
        // empty list, not a failure.
        EXPECT_EQ(posix::diag_loopback_listener_inodes(port), std::vector<std::uint64_t>{})
            << c.address;
    }
}

// A sleeping child gives a live process id other than this one's. The same listener is then
// "only_owner" for this process and "others" for the child.
TEST(LoopbackListeners, TellsTheOwnersListenerFromAnothers) {
    Command command;
    command.program = "/bin/sleep";
    command.arguments = {"30"};
    auto other = Process::start(command);
    ASSERT_TRUE(other.has_value());
    const std::uint32_t self = current_process_id();

    for (const char* address : {"127.0.0.1", "0.0.0.0", "::"}) {
        const int fd = listen_on(address);
        const std::uint16_t port = port_of(fd);
        EXPECT_EQ(loopback_listeners(port, self), LoopbackListeners::only_owner) << address;
        EXPECT_EQ(loopback_listeners(port, other->id()), LoopbackListeners::others) << address;
        ::close(fd);
        EXPECT_EQ(loopback_listeners(port, self), LoopbackListeners::none) << address;
    }
    // A listener on another loopback address does not take connections to 127.0.0.1.
    const int fd = listen_on("127.0.0.2");
    EXPECT_EQ(loopback_listeners(port_of(fd), other->id()), LoopbackListeners::none);
    ::close(fd);
    // The child is killed so it does not outlive the test.
    ASSERT_TRUE(other->kill().has_value());
}

}  // namespace
}  // namespace tovrin::platform
