/*
 * Feeds parse_subscription_body table cases covering plain and base64 bodies, line endings, white
 * space, comments, schemes and refused links, then checks the 128-server cap and what the link
 * parsers put into each server. Helpers build accepted vless and hy2 links, a refused vless link
 * and base64 text through libsodium. summary() flattens each Result into "name,name,/skipped", or
 * into the error message, so one string comparison checks names, order and skipped count at once,
 * while it checks ids on the side.
 */
#include "subscription/subscription_body.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "subscription/link_test_support.hpp"
#include "subscription/messages.hpp"

namespace tovrin::subscription {
namespace {

using test_support::TEST_UUID;

// The link carries reality security with sni and pbk, which the cases treat as accepted; the text
// after '#' becomes the server name.
std::string vless(const std::string& name) {
    return "vless://" + TEST_UUID + "@v.example:443?security=reality&sni=a&pbk=K#" + name;
}
std::string hy2(const std::string& name) {
    return "hy2://secret@h.example#" + name;
}
// Security "none" makes the parser refuse this link, so in the cases it counts as skipped and
// never as a server.
const std::string REFUSED = "vless://" + TEST_UUID + "@v.example:443?security=none";

std::string base64(const std::string& bytes, int variant) {
    // libsodium's encoded length counts one byte for the terminator it writes, so the buffer holds
    // the text plus that byte.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.pop_back();  // the terminating NUL
    return out;
}

// The terminator follows every item, the last one included, so each built body ends with a line
// end; "\r\n" gives the CRLF form.
std::string lines(const std::vector<std::string>& items, const std::string& end = "\n") {
    std::string out;
    for (const std::string& item : items) {
        out += item + end;
    }
    return out;
}

// "names/skipped" for a body that gives servers, else the message.
std::string summary(const Result<SubscriptionBody>& body) {
    if (!body) {
        return body.error().message;
    }
    std::string out;
    for (std::size_t i = 0; i < body->servers.size(); ++i) {
        const StoredServer& server = body->servers[i];
        // Ids must run server-1, server-2 and so on in the order kept, whatever line each server
        // came from; a mismatch is reported during the case that called.
        EXPECT_EQ(server.id, "server-" + std::to_string(i + 1));
        out += server.name + ",";
    }
    // Two servers a and b with nothing skipped give "a,b,/0"; no servers and one skipped line give
    // "/1".
    return out + "/" + std::to_string(body->skipped);
}

TEST(SubscriptionBody, PlainAndBase64Forms) {
    const std::string none(messages::NO_SUPPORTED_SERVERS);
    const std::string unsupported(messages::UNSUPPORTED_BODY_FORMAT);
    const std::string two = lines({vless("a"), hy2("b")});
    // Blank and white-space-only lines around CRLF-ended links must yield the same result as the
    // plain form, without adding to the skipped count.
    const std::string two_crlf = lines({"", vless("a"), "   ", hy2("b"), ""}, "\r\n");
    std::string wrapped = base64(two, sodium_base64_VARIANT_ORIGINAL);
    // Starting at 76 and stepping 77 leaves 76 base64 characters on each line, because every
    // inserted newline shifts the rest of the text along by one.
    for (std::size_t at = 76; at < wrapped.size(); at += 77) {
        wrapped.insert(at, "\n");
    }
    // A comment whose U+FFFF comes out as "77+/" in the standard alphabet, "77-_" in the other.
    const std::string with_signs = "#ab\xEF\xBF\xBF\n" + two;
    const std::string standard = base64(with_signs, sodium_base64_VARIANT_ORIGINAL);
    // The three bytes "#ab" fill characters 0 to 3, so characters 4 to 7 hold the group named in
    // the comment above.
    ASSERT_EQ(standard.substr(4, 4), "77+/");
    std::string mixed = standard;
    // Turning the '+' into the URL-safe '-' while the '/' stays makes one body use both alphabets,
    // which must be refused.
    mixed[6] = '-';

    struct Case {
        std::string name;
        std::string body;
        std::string summary;
    };
    // Less obvious rows: decoded base64 lines that are not links count as skipped while its
    // comment does not ("a,/1"); a byte-order mark turns the first plain line into a skipped one
    // ("b,/1") but makes a base64 body unsupported; comments alone are unsupported while
    // unparsable non-comment lines give the no-servers message; a base64 line among links is just
    // a skipped line.
    const Case cases[] = {
        {"empty", "", none},
        {"blank", " \t\r\n\f\n", none},
        {"plain LF", two, "a,b,/0"},
        {"plain CRLF with blank lines", two_crlf, "a,b,/0"},
        {"last line without LF, ending in CR", vless("a") + "\n" + hy2("b") + "\r", "a,b,/0"},
        {"white space around lines",
         "\xC2\x85\t" + vless("a") + " \xC2\x85\n\xE3\x80\x80" + hy2("b"), "a,b,/0"},
        {"base64 in lines of 76", wrapped, "a,b,/0"},
        {"base64 indented", "  " + base64(two, sodium_base64_VARIANT_ORIGINAL) + " \r\n", "a,b,/0"},
        {"base64 standard", standard, "a,b,/0"},
        {"base64 standard unpadded", base64(with_signs, sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
         "a,b,/0"},
        {"base64 URL-safe", base64(with_signs, sodium_base64_VARIANT_URLSAFE), "a,b,/0"},
        {"base64 URL-safe unpadded", base64(with_signs, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
         "a,b,/0"},
        {"base64 mixing alphabets", mixed, unsupported},
        {"base64 with a vertical tab", base64(two, sodium_base64_VARIANT_ORIGINAL) + "\v",
         unsupported},
        {"base64 of bytes that are not UTF-8", base64("\xFF\xFE", sodium_base64_VARIANT_ORIGINAL),
         unsupported},
        {"base64 lines are not tested for links",
         base64(lines({"not a link", vless("a"), "# c"}), sodium_base64_VARIANT_ORIGINAL), "a,/1"},
        {"not UTF-8", two + "\xFF\n", unsupported},
        {"comments without links", "# one\n# two\n", unsupported},
        {"a link only in a comment", "# https://example.com\nfoo\nbar\n", none},
        {"a base64 line among links",
         lines({vless("a"), base64(two, sodium_base64_VARIANT_ORIGINAL)}), "a,/1"},
        {"other schemes and no scheme", lines({"ss://x", "://x", "trojan://y", hy2("b"), "z"}),
         "b,/4"},
        {"schemes in capitals",
         lines({"VLESS" + vless("a").substr(5), "HY2" + hy2("b").substr(3), "Hysteria2://p@h#c"}),
         "a,b,c,/0"},
        {"refused links only", lines({REFUSED, REFUSED, "hy2://h"}), none},
        {"refused links are skipped", lines({REFUSED, hy2(""), "# x", REFUSED, hy2("")}),
         "Сервер 1,Сервер 2,/2"},
        {"comments never count", lines({"#", "# vless://x", hy2("b"), "#hy2://p@h"}), "b,/0"},
        {"a byte-order mark before a plain body", "\xEF\xBB\xBF" + two, "b,/1"},
        {"a byte-order mark before a base64 body",
         "\xEF\xBB\xBF" + base64(two, sodium_base64_VARIANT_ORIGINAL), unsupported},
    };
    // The case name tags each failure so the table row is identifiable.
    for (const Case& c : cases) {
        EXPECT_EQ(summary(parse_subscription_body(c.body)), c.summary) << c.name;
    }
}

TEST(SubscriptionBody, KeepsAtMost128Servers) {
    std::vector<std::string> links;
    // Odd numbers give vless links and even numbers hy2 links, each named by its number, so
    // position in the list is readable from the name.
    for (int i = 1; i <= 130; ++i) {
        links.push_back(i % 2 ? vless(std::to_string(i)) : hy2(std::to_string(i)));
    }
    auto body = parse_subscription_body(lines(links));
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(body->servers.size(), MAX_SERVERS);
    // 130 links against a cap of 128 leave two lines, the 129th and 130th, skipped.
    EXPECT_EQ(body->skipped, 2u);
    EXPECT_EQ(body->servers.front().name, "1");
    EXPECT_EQ(body->servers.back().id, "server-128");
    EXPECT_EQ(body->servers.back().name, "128");

    // One refused link among the first 128 lines: the 129th line gives the last server, and
    // the two after it are skipped with the refused one.
    links.push_back(hy2("131"));
    links[9] = REFUSED;
    body = parse_subscription_body(lines(links));
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(body->servers.size(), MAX_SERVERS);
    EXPECT_EQ(body->skipped, 3u);
    EXPECT_EQ(body->servers[9].name, "11");
    EXPECT_EQ(body->servers[9].id, "server-10");
    EXPECT_EQ(body->servers.back().name, "129");
    EXPECT_EQ(body->servers.back().id, "server-128");

    // Lines past the limit count as skipped whatever they are; comments still do not count.
    links.insert(links.end(), {REFUSED, "junk", "# comment"});
    body = parse_subscription_body(lines(links));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->skipped, 5u);
}

TEST(SubscriptionBody, ServersAreThoseOfTheLinkParsers) {
    // The junk line comes first, so the unnamed hy2 link sits on the third line but is the second
    // server kept.
    const auto body = parse_subscription_body(lines({"junk", vless("V"), hy2("")}));
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(body->servers.size(), 2u);
    EXPECT_EQ(body->servers[0].protocol, "VLESS Reality");
    // outbound is JSON built by the link parser; the link's host lands under "server".
    EXPECT_EQ(body->servers[0].outbound["server"], "v.example");
    EXPECT_EQ(body->servers[1].protocol, "Hysteria2");
    EXPECT_EQ(body->servers[1].name, "Сервер 2");  // numbered by servers kept, not by lines
    EXPECT_EQ(body->servers[1].outbound["password"], "secret");
}

}  // namespace
}  // namespace tovrin::subscription
