#include "common/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::url {
namespace {

json::Value reference_table() {
    const std::string text = test_support::read_bytes(TOVRIN_FIXTURES_DIR "/url/reference.json");
    return json::Value::parse(text);
}

// Every component of every URL in the table produced by a browser engine's URL parser.
TEST(UrlReference, ComponentsMatchTheReferenceParser) {
    const json::Value table = reference_table();
    ASSERT_GT(table["urls"].size(), 100u);
    for (const json::Value& expected : table["urls"]) {
        const std::string input = expected["input"].get<std::string>();
        SCOPED_TRACE(::testing::PrintToString(input));
        const auto parsed = parse(input);
        if (expected["failure"].get<bool>()) {
            EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
            continue;
        }
        if (!parsed) {
            ADD_FAILURE() << "refused: " << parsed.error().message;
            continue;
        }
        const Url& url = *parsed;
        EXPECT_EQ(url.href(), expected["href"].get<std::string>());
        EXPECT_EQ(url.scheme, expected["scheme"].get<std::string>());
        EXPECT_EQ(url.username, expected["username"].get<std::string>());
        EXPECT_EQ(url.password, expected["password"].get<std::string>());
        EXPECT_EQ(url.hostname(), expected["hostname"].get<std::string>());
        EXPECT_EQ(url.port ? std::to_string(*url.port) : std::string(),
                  expected["port"].get<std::string>());
        EXPECT_EQ(url.pathname(), expected["pathname"].get<std::string>());
        EXPECT_EQ(url.query ? json::Value(*url.query) : json::Value(nullptr), expected["query"]);
        EXPECT_EQ(url.fragment ? json::Value(*url.fragment) : json::Value(nullptr),
                  expected["fragment"]);
        json::Value pairs = json::Value::array();
        for (const auto& [name, value] : parse_form_urlencoded(url.query.value_or(""))) {
            pairs.push_back({name, value});
        }
        EXPECT_EQ(pairs, expected["pairs"]);

        // The written form reads back as the same URL.
        const auto again = parse(url.href());
        EXPECT_TRUE(again.has_value() && again->href() == url.href());
    }
}

TEST(UrlReference, PercentDecodingThenLossyUtf8MatchesTheReferenceDecoder) {
    const json::Value table = reference_table();
    for (const json::Value& expected : table["decodings"]) {
        const std::string input = expected["text"].get<std::string>();
        EXPECT_EQ(text::decode_utf8_lossy(percent_decode(input)),
                  expected["decoded"].get<std::string>())
            << ::testing::PrintToString(input);
    }
}

// What the table cannot show: the kind of host and the numbers behind the address forms.
TEST(UrlHost, NumericHostsAreAddressesWhateverTheirForm) {
    struct Case {
        std::string input;
        HostType type;
        std::uint32_t ipv4;
        std::array<std::uint16_t, 8> ipv6;
    };
    const Case cases[] = {
        {"https://2130706433/", HostType::ipv4, 0x7F000001, {}},
        {"https://0x7f.1/", HostType::ipv4, 0x7F000001, {}},
        {"https://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", HostType::ipv4, 0x7F000001, {}},
        {"https://127.0.0.1./", HostType::ipv4, 0x7F000001, {}},
        {"https://%31%32%37.0.0.1/", HostType::ipv4, 0x7F000001, {}},
        {"https://0/", HostType::ipv4, 0, {}},
        {"https://10.1/", HostType::ipv4, 0x0A000001, {}},
        {"https://[::ffff:127.0.0.1]/", HostType::ipv6, 0, {0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}},
        {"https://[FD00::1]/", HostType::ipv6, 0, {0xFD00, 0, 0, 0, 0, 0, 0, 1}},
        {"vless://u@[::1]:1", HostType::ipv6, 0, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"https://example.com/", HostType::domain, 0, {}},
        {"vless://u@1.2.3.4:1", HostType::opaque, 0, {}},
        {"vless://h?x", HostType::opaque, 0, {}},
        {"vless://?x", HostType::empty, 0, {}},
        {"file:///x", HostType::empty, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const auto url = parse(c.input);
        ASSERT_TRUE(url.has_value());
        ASSERT_TRUE(url->host.has_value());
        EXPECT_EQ(url->host->type, c.type);
        if (c.type == HostType::ipv4) {
            EXPECT_EQ(url->host->ipv4, c.ipv4);
        }
        if (c.type == HostType::ipv6) {
            EXPECT_EQ(url->host->ipv6, c.ipv6);
        }
    }
    const auto opaque_path = parse("mailto:x");
    ASSERT_TRUE(opaque_path.has_value());
    EXPECT_FALSE(opaque_path->host.has_value());
    EXPECT_TRUE(opaque_path->has_opaque_path);
}

// Right-to-left labels follow the bidi rule of IDNA (RFC 5893), which Node 20's parser applies
// only in part; these cases are therefore not in the reference table.
TEST(UrlHost, RightToLeftLabelsFollowTheBidiRule) {
    struct Case {
        std::string input;
        std::optional<std::string> hostname;
    };
    const Case cases[] = {
        {"https://\xD7\x90.com/", "xn--4db.com"},    // Hebrew label beside a Latin one
        {"https://\xD8\xA7\xD9\xA1/", "xn--mgb0j"},  // Arabic letter, then a digit
        {"https://\xD7\x90"
         "1/",
         "xn--1-zhc"},                            // a European digit at the end
        {"https://a\xD7\x90/", std::nullopt},     // left-to-right letter in it
        {"https://\xD9\xA1.com/", std::nullopt},  // begins with an Arabic digit
        {"https://1\xD7\x90/", std::nullopt},     // begins with a European digit
    };
    for (const Case& c : cases) {
        const auto url = parse(c.input);
        EXPECT_EQ(url ? std::optional(url->hostname()) : std::nullopt, c.hostname) << c.input;
    }
}

// ASCII input is read byte by byte; the result must be the one of reading it code point by code
// point, which every other input takes. Each ASCII character, alone or after a neighbour that
// gives it meaning ("%" and hex digits, brackets, dots, "@" and ":"), goes into each part of
// URLs of the special schemes (domain, IPv4 and IPv6 hosts, file), of the share-link schemes
// (opaque hosts, user information) and of an opaque path.
TEST(UrlFastPath, AsciiInputGivesWhatCodePointsGive) {
    // "$" marks the places.
    const std::string forms[] = {
        "$https://ex$mple.com/$?$#$",
        "https://u$:p$@h$st:8$/p$/$/q?a$=b$&c#f$",
        "https://$/",
        "https://1.2.$.4/",
        "https://0x$f.1/",
        "https://[::$1]/",
        "https://[fd00::1.2.3.$]/",
        "http://h:$80/",
        "ftp://h/..$/.$/%2$/",
        "ws$://h/",
        "h$tps://h/",
        "file:///$:/x",
        "file://$/x",
        "file:$/c|/x",
        "vless://u$er:p$ss@h$st:44$?security=$#n$me",
        "vless://$@[::1]:1",
        "vless://[$]:1",
        "hy2://p$@a@1.2.3.$",
        "hysteria2://pa$:ss@h/p$th/..$/",
        "tovrinvpn://import$?url=https://s$/x",
        "mailto:$x?$#$",
        "vless:$//h:1",
        "$",
    };
    const std::string neighbours[] = {"", "%4", "%", "[", "]", ".", "0", ":", "@"};
    std::size_t compared = 0;
    for (const std::string& form : forms) {
        for (int c = 0; c < 0x80; ++c) {
            for (const std::string& neighbour : neighbours) {
                std::string input;
                for (const char f : form) {
                    input += f == '$' ? neighbour + static_cast<char>(c) : std::string(1, f);
                }
                const auto fast = parse(input);
                const auto widened = detail::parse_widened(input);
                if (fast != widened) {
                    ADD_FAILURE() << ::testing::PrintToString(input) << ": "
                                  << (fast ? fast->href() : "refused: " + fast.error().message)
                                  << " against "
                                  << (widened ? widened->href()
                                              : "refused: " + widened.error().message);
                    return;
                }
                ++compared;
            }
        }
    }
    EXPECT_EQ(compared, std::size(forms) * 0x80 * std::size(neighbours));

    // And every ASCII input of the reference table.
    const json::Value table = reference_table();
    for (const json::Value& expected : table["urls"]) {
        const std::string input = expected["input"].get<std::string>();
        if (text::is_ascii(input)) {
            EXPECT_EQ(parse(input), detail::parse_widened(input)) << input;
        }
    }
}

TEST(UrlText, BytesThatAreNotUtf8AreReadAsReplacementCharacters) {
    const auto url = parse("vless://u@h:1?a=\xFF#\xC3");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->query, "a=%EF%BF%BD");
    EXPECT_EQ(url->fragment, "%EF%BF%BD");
}

TEST(UrlText, LongInputsStayLinear) {
    // Many "@" and ":" in the authority, long hosts and long paths: each is read a bounded
    // number of times, so this is fast even in a debug build with sanitizers.
    std::string input = "vless://";
    for (int i = 0; i < 200000; ++i) {
        input += "a:@";
    }
    input += "h:1/";
    for (int i = 0; i < 200000; ++i) {
        input += "../a/";
    }
    const auto url = parse(input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->hostname(), "h");
    EXPECT_EQ(url->pathname(), "/a/");

    const auto domain = parse("https://" + std::string(200000, 'a') + ".com/");
    ASSERT_TRUE(domain.has_value());
    EXPECT_EQ(domain->hostname().size(), 200004u);
}

}  // namespace
}  // namespace tovrin::url
