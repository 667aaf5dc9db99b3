/*
 * Tests parse_hysteria2_link by turning share links into stored servers and comparing the results
 * with expected outbounds, names, ids and refusal messages. Each test walks a table of cases.
 * Whole servers are compared as compact JSON text, scheme spellings are compared as whole results,
 * refusals are read through outcome, and single values are read through outbound_at with a JSON
 * pointer. The second argument is the server's index, so index 2 gives id "server-3" and, when the
 * link has no fragment, the name "Сервер 3".
 */
#include "subscription/hysteria2_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "subscription/link_test_support.hpp"
#include "subscription/messages.hpp"

namespace tovrin::subscription {
namespace {

using test_support::outbound_at;
using test_support::outcome;

// The expected refusal for a query key that appears more than once, built with the same formatter
// the parser's messages use.
std::string repeated(const std::string& key) {
    return messages::format(messages::REPEATED_FIELD, key);
}

TEST(Hysteria2Link, WholeServers) {
    struct Case {
        std::string link;
        std::string outbound;
        std::string name;
    };
    // In the first case, the path "/ignored" is dropped, the fragment "Fast%20one" is
    // percent-decoded into the name "Fast one", and sni becomes tls.server_name. The second case
    // shows several rules. An upper-case scheme is accepted. User and password are decoded and
    // joined with ":" into "user:p@ss". The IPv6 host is lower-cased. The port defaults to 443. An
    // empty insecure is accepted. "o%2Bp" decodes to "o+p". Having no fragment, the server falls
    // back to the indexed name.
    const Case cases[] = {
        {"hysteria2://secret@example.com:8443/ignored?sni=cdn.example#Fast%20one",
         R"({"password":"secret","server":"example.com","server_port":8443,)"
         R"("tag":"selected-app-vpn","tls":{"enabled":true,"server_name":"cdn.example"},)"
         R"("type":"hysteria2"})",
         "Fast one"},
        {"HY2://us%65r:p%40ss@[FD00::1]?obfs=salamander&obfs-password=o%2Bp&insecure=",
         R"({"obfs":{"password":"o+p","type":"salamander"},"password":"user:p@ss",)"
         R"("server":"[fd00::1]","server_port":443,"tag":"selected-app-vpn",)"
         R"("tls":{"enabled":true,"server_name":"[fd00::1]"},"type":"hysteria2"})",
         "Сервер 3"},
    };
    for (const Case& c : cases) {
        const auto server = parse_hysteria2_link(c.link, 2);
        ASSERT_TRUE(server.has_value()) << c.link << ": " << server.error().message;
        EXPECT_EQ(json::to_text(server->outbound), c.outbound) << c.link;
        EXPECT_EQ(server->id, "server-3");
        EXPECT_EQ(server->protocol, "Hysteria2");
        EXPECT_EQ(server->name, c.name);
        // The JSON text "8443" looks the same for a signed and an unsigned number, so the stored
        // type is checked separately.
        EXPECT_TRUE(server->outbound["server_port"].is_number_unsigned());
    }
}

TEST(Hysteria2Link, BothSchemesInAnyCaseGiveTheSameServer) {
    const auto expected = parse_hysteria2_link("hysteria2://p@h:1#n", 0);
    ASSERT_TRUE(expected.has_value());
    // Both hy2 and hysteria2 match in any letter case, and the whole Result is compared, including
    // id, name, protocol and outbound.
    for (const char* link : {"hy2://p@h:1#n", "HY2://p@h:1#n", "Hysteria2://p@h:1#n"}) {
        EXPECT_EQ(parse_hysteria2_link(link, 0), expected) << link;
    }
}

TEST(Hysteria2Link, Refusals) {
    struct Case {
        std::string link;
        std::string message;
    };
    // One byte over the 4096-byte password that the value tests below accept.
    const std::string long_password = std::string(4097, 'p');
    // Port 65536, an empty host or a space in the host is an invalid link. Another scheme gives
    // WRONG_PROTOCOL, and no authority gives NO_SERVER. An empty password, a password of only ":",
    // one with CR, LF or NUL, or one over the length limit gives NO_VALID_PASSWORD. Any key given
    // twice is refused even when both values agree. "insecure=1&allowInsecure=&allowInsecure="
    // reports the repetition rather than disabled verification, and
    // "mport=1&pinSHA256=&pinSHA256=" reports the parameters rather than the repetition.
    const Case cases[] = {
        {"hy2://p@h:65536", std::string(messages::INVALID_HYSTERIA2)},
        {"hy2://p@:443", std::string(messages::INVALID_HYSTERIA2)},
        {"hy2://p@ex ample.com", std::string(messages::INVALID_HYSTERIA2)},
        {"vless://p@h:1", std::string(messages::WRONG_PROTOCOL)},
        {"https://p@h/", std::string(messages::WRONG_PROTOCOL)},
        {"hy2:///path", std::string(messages::NO_SERVER)},
        {"hy2:p@h", std::string(messages::NO_SERVER)},
        {"hy2://%FF@h", std::string(messages::HYSTERIA2_PASSWORD_ENCODING)},
        {"hy2://h", std::string(messages::NO_VALID_PASSWORD)},
        {"hy2://@h", std::string(messages::NO_VALID_PASSWORD)},
        {"hy2://:@h", std::string(messages::NO_VALID_PASSWORD)},
        {"hy2://a%0Ab@h", std::string(messages::NO_VALID_PASSWORD)},
        {"hy2://a%0D@h", std::string(messages::NO_VALID_PASSWORD)},
        {"hy2://a%00@h", std::string(messages::NO_VALID_PASSWORD)},
        {"hy2://" + long_password + "@h", std::string(messages::NO_VALID_PASSWORD)},
        {"hy2://p@h?insecure=1", std::string(messages::TLS_VERIFICATION_OFF)},
        {"hy2://p@h?insecure=true", std::string(messages::TLS_VERIFICATION_OFF)},
        {"hy2://p@h?allowInsecure=1", std::string(messages::TLS_VERIFICATION_OFF)},
        {"hy2://p@h?insecure=1&insecure=1", repeated("insecure")},
        {"hy2://p@h?insecure=0&insecure=0", repeated("insecure")},
        {"hy2://p@h?insecure=1&allowInsecure=&allowInsecure=", repeated("allowInsecure")},
        {"hy2://p@h?mport=1000-2000", std::string(messages::HYSTERIA2_PARAMETERS)},
        {"hy2://p@h?pinSHA256=ab", std::string(messages::HYSTERIA2_PARAMETERS)},
        {"hy2://p@h?mport=&mport=", repeated("mport")},
        {"hy2://p@h?mport=1&pinSHA256=&pinSHA256=", std::string(messages::HYSTERIA2_PARAMETERS)},
        {"hy2://p@h?pinSHA256=&pinSHA256=", repeated("pinSHA256")},
        {"hy2://p@h?sni=a&sni=a", repeated("sni")},
        {"hy2://p@h?obfs=salamander", std::string(messages::HYSTERIA2_OBFUSCATION)},
        {"hy2://p@h?obfs=salamander&obfs-password=", std::string(messages::HYSTERIA2_OBFUSCATION)},
        {"hy2://p@h?obfs=other&obfs-password=x", std::string(messages::HYSTERIA2_OBFUSCATION)},
        {"hy2://p@h?obfs=salamander&obfs-password=a&obfs-password=a", repeated("obfs-password")},
        {"hy2://p@h?obfs=&obfs=", repeated("obfs")},
    };
    // outcome yields the outbound text on acceptance, so a link accepted by mistake shows its
    // outbound in the failure message.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(parse_hysteria2_link(c.link, 0)), c.message) << c.link;
    }
}

TEST(Hysteria2Link, ValuesAsTheLinkGivesThem) {
    struct Case {
        std::string link;
        std::string pointer;
        std::string value;  // compact JSON, "" for absent
    };
    const std::string password_4096 = std::string(4096, 'p');
    // The password keeps ":pass" and "a:b:c" whole, but a trailing ":" is dropped ("user:" gives
    // "user"). The last "@" splits off the host. "+" stays literal in the password, while "a+b" in
    // sni becomes "a b". An empty port or no port gives 443, 0 is accepted, and "00080" gives 80.
    // A host keeps its escapes and case. Without obfs, obfs-password is not read, so even a
    // repeated one is no error. Empty mport or pinSHA256 and the up and down keys are accepted.
    const Case cases[] = {
        {"hy2://user:pass@h", "/password", R"("user:pass")"},
        {"hy2://:pass@h", "/password", R"(":pass")"},
        {"hy2://user:@h", "/password", R"("user")"},
        {"hy2://a:b:c@h", "/password", R"("a:b:c")"},
        {"hy2://pa@ss@example.com", "/password", R"("pa@ss")"},
        {"hy2://p%40ss@h", "/password", R"("p@ss")"},
        {"hy2://p ss@h", "/password", R"("p ss")"},
        {"hy2://p+s%2Bs@h", "/password", R"("p+s+s")"},  // "+" is no space here
        {"hy2://\xC3\xA9@h", "/password", "\"\xC3\xA9\""},
        {"hy2://" + password_4096 + "@h", "/password", "\"" + password_4096 + "\""},
        {"hy2://p@h", "/server_port", "443"},
        {"hy2://p@h:", "/server_port", "443"},
        {"hy2://p@h:443", "/server_port", "443"},
        {"hy2://p@h:0", "/server_port", "0"},
        {"hy2://p@h:00080", "/server_port", "80"},
        {"hy2://p@Ex%41mple.COM", "/server", R"("Ex%41mple.COM")"},
        {"hy2://p@Ex%41mple.COM", "/tls/server_name", R"("Ex%41mple.COM")"},
        {"hy2://p@[::1]:5", "/tls/server_name", R"("[::1]")"},
        {"hy2://p@h?sni=", "/tls/server_name", R"("")"},
        {"hy2://p@h?sni=a+b", "/tls/server_name", R"("a b")"},
        {"hy2://p@h?insecure=&allowInsecure=false", "/tls/enabled", "true"},
        {"hy2://p@h?insecure=0", "/tls/enabled", "true"},
        {"hy2://p@h?obfs-password=a&obfs-password=b", "/obfs", ""},
        {"hy2://p@h?obfs=", "/obfs", ""},
        {"hy2://p@h?mport=&pinSHA256=&up=1&down=2", "/type", R"("hysteria2")"},
    };
    // outbound_at returns "" when the pointer is absent, so an expected "" asserts that the key is
    // missing. A refusal would show its message instead.
    for (const Case& c : cases) {
        EXPECT_EQ(outbound_at(parse_hysteria2_link(c.link, 0), c.pointer), c.value)
            << c.link << " at " << c.pointer;
    }
}

}  // namespace
}  // namespace tovrin::subscription
