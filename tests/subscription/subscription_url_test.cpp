/*
 * Tests validate_subscription_url by feeding it links and comparing the refusal message with the
 * expected one, where an empty string means the link passed. The table is grouped by verdict, and
 * its mixed cases show the order the rules fire in: length first, then whether the text parses as
 * a URL, then the plain-https rule, then the local-address rules. Two further tests check the
 * normalised href that gets requested and that length is counted in bytes.
 */
#include "subscription/subscription_url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "subscription/messages.hpp"

namespace tovrin::subscription {
namespace {

// "" when the link passes.
std::string verdict(const std::string& link) {
    // An engaged result means the link passed, so the helper maps it to the empty string that
    // stands for "ok" in the tables.
    const auto url = validate_subscription_url(link);
    return url ? std::string() : url.error().message;
}

TEST(SubscriptionUrl, LinkRulesInTheirOrder) {
    const std::string ok;
    const std::string enter(messages::ENTER_VALID_LINK);
    const std::string invalid(messages::INVALID_LINK);
    const std::string plain(messages::PLAIN_HTTPS_LINK_ONLY);
    const std::string local(messages::LOCAL_ADDRESS);
    const std::string at_4096 = "https://example.com/" + std::string(4096 - 20, 'a');
    struct Case {
        std::string link;
        // A reference to one of the named strings above, which are declared before the array and
        // outlive it.
        const std::string& verdict;
    };
    const Case cases[] = {
        {"https://example.com/sub?token=abc", ok},
        {"HTTPS://EXAMPLE.COM/s", ok},
        {"https:example.com/p", ok},
        {R"(https:\\example.com\x)", ok},
        {"https://example.com/a b", ok},
        {"https://ex{ample.com/", ok},  // a valid URL; the request itself will fail
        {"https://localhost/", ok},
        {"https://@example.com/", ok},  // an empty user name is none
        {"https://example.com:8443/", ok},
        {at_4096, ok},
        {"", enter},
        {at_4096 + "a", enter},
        {"example.com/sub", invalid},
        {"https://", invalid},
        {"https://a.b.0x7f000001/", invalid},
        {"https://ex|ample.com/", invalid},
        {"https://example.com:65536/", invalid},
        {"https://[::1/", invalid},
        {"   ", invalid},
        {"http://example.com/", plain},
        {"ftp://example.com/", plain},
        {"file:///etc/passwd", plain},
        {"wss://example.com/", plain},
        {"hysteria2://example.com/", plain},
        {"https://user@example.com/", plain},
        {"https://user:pw@example.com/", plain},
        {"https://:pw@example.com/", plain},
        {"https://example.com/#", plain},
        {"https://example.com/#top", plain},
        {"http://127.0.0.1/#", plain},  // the scheme rule comes before the address rules
        {"https://127.0.0.1/", local},
        {"https://127.255.255.254/", local},
        {"https://10.1.2.3/", local},
        {"https://172.16.0.1/", local},
        {"https://172.31.0.1/", local},
        {"https://192.168.0.1/", local},
        {"https://169.254.1.1/", local},
        {"https://0.0.0.0/", local},
        {"https://0/", local},
        {"https://2130706433/", local},
        {"https://0x7f.1/", local},
        {"https://017700000001/", local},
        {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", local},
        {"https://127.0.0.1./", local},
        {"https://%31%32%37.0.0.1/", local},
        {"https://[::1]/", local},
        {"https://[::]/", local},
        {"https://[fd00::1]/", local},
        {"https://[FC00::]/", local},
        {"https://[fdff:ffff::1]:8443/", local},
        {"https://172.32.0.1/", ok},
        {"https://172.15.255.255/", ok},
        {"https://100.64.0.1/", ok},
        {"https://169.253.1.1/", ok},
        {"https://11.0.0.1/", ok},
        {"https://0.0.0.1/", ok},
        {"https://[fe80::1]/", ok},
        {"https://[::2]/", ok},
        {"https://[fe00::1]/", ok},
        {"https://[::ffff:127.0.0.1]/", ok},
        {"https://[1::1]/", ok},
    };
    for (const Case& c : cases) {
        // PrintToString shows the link with its escapes, so failures with tabs or raw bytes can be
        // read.
        EXPECT_EQ(verdict(c.link), c.verdict) << ::testing::PrintToString(c.link);
    }
}

TEST(SubscriptionUrl, TheParsedFormIsWhatIsRequested) {
    const auto url = validate_subscription_url("HTTPS://Example.COM:443/a b?x=1");
    ASSERT_TRUE(url.has_value());
    // The expected href has the scheme and host lowercased, port 443 dropped as the https default,
    // and the space in the path percent-encoded as %20.
    EXPECT_EQ(url->href(), "https://example.com/a%20b?x=1");
}

TEST(SubscriptionUrl, LengthIsCountedInBytesOfTheGivenText) {
    // 2040 two-byte letters after a 20-byte prefix: 2060 characters, 4100 bytes.
    std::string path;
    for (int i = 0; i < 2040; ++i) {
        path += "я";
    }
    // 20 + 2040 × 2 = 4100 bytes, over 4096, even though it is only 2060 characters; a character
    // count would wrongly let it pass.
    EXPECT_EQ(verdict("https://example.com/" + path), messages::ENTER_VALID_LINK);
    // No trimming here: surrounding blanks count towards the length.
    const std::string at_4096 = "https://example.com/" + std::string(4096 - 20, 'a');
    // The 4096-byte link passes alone, but one leading space makes it 4097 bytes.
    EXPECT_EQ(verdict(" " + at_4096), messages::ENTER_VALID_LINK);
}

}  // namespace
}  // namespace tovrin::subscription
