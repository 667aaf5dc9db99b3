/*
 * Tests two link helpers. server_display_name removes control characters, cuts the text to 80
 * characters and trims white space, falling back to "Сервер" followed by index+1 when nothing is
 * left. link_query_field reads one percent-decoded query value, returns a fallback for an absent
 * key, and reports a repeated key only when that key is the one read.
 */
#include "subscription/share_link.hpp"

#include <gtest/gtest.h>

#include <string>

#include "subscription/messages.hpp"

namespace tovrin::subscription {
namespace {

// Control characters are removed before the cut: five \x01 then 80 x gives 80 x, not 75. White
// space is trimmed only after the cut: 10 spaces then 100 x keeps the first 80 characters, 10
// spaces and 70 x, and trims them to 70 x. The cut counts characters, so 100 two-byte "ж" become
// 80 characters, which is 160 bytes. An empty result uses index+1, so index 6 gives "Сервер 7".
TEST(ServerDisplayName, CutsToEightyCharactersThenTrims) {
    struct Case {
        std::string text;
        std::size_t index;
        std::string name;
    };
    std::string cyrillic_100;
    for (int i = 0; i < 100; ++i) {
        cyrillic_100 += "ж";
    }
    const Case cases[] = {
        {"Name", 0, "Name"},
        {"  Name \xC2\xA0", 0, "Name"},               // NBSP is white space
        {"\xEF\xBB\xBFName", 0, "\xEF\xBB\xBFName"},  // U+FEFF is not
        {"", 6, "Сервер 7"},
        {"\t\n\x7F\xC2\x80\xC2\x9F", 0, "Сервер 1"},
        {"\xE2\x80\x83", 127, "Сервер 128"},             // only an em space
        {cyrillic_100, 0, cyrillic_100.substr(0, 160)},  // characters, not bytes
        {std::string(10, ' ') + std::string(100, 'x'), 0, std::string(70, 'x')},
        {std::string(79, 'x') + " y", 0, std::string(79, 'x')},  // the cut leaves a blank
        {std::string(5, '\x01') + std::string(80, 'x'), 0, std::string(80, 'x')},
        {"a\xE2\x80\x8B"
         "b",
         0,
         "a\xE2\x80\x8B"
         "b"},  // U+200B is neither control nor space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server_display_name(c.text, c.index), c.name) << ::testing::PrintToString(c.text);
    }
}

TEST(LinkQueryField, RepeatedKeysFailOnlyWhenRead) {
    // Keys are percent-decoded, so "%64" is "d", and "+" in a value becomes a space. "e" without
    // "=" reads as empty, the empty item "&&" is skipped, "=z" is found under the empty key, and
    // "a" and "A" are separate keys.
    const auto link = url::parse("vless://h?a=1&b=2&b=2&c=&%64=x+y&e&&=z&A=1");
    ASSERT_TRUE(link.has_value());
    struct Case {
        std::string key;
        std::string value_or_message;
    };
    const Case cases[] = {
        {"a", "1"}, {"A", "1"},        {"b", messages::format(messages::REPEATED_FIELD, "b")},
        {"c", ""},  {"d", "x y"},      {"e", ""},
        {"", "z"},  {"f", "fallback"},
    };
    for (const Case& c : cases) {
        const auto value = link_query_field(*link, c.key, "fallback");
        EXPECT_EQ(value ? *value : value.error().message, c.value_or_message) << c.key;
    }
    // A link with no query at all also yields the fallback.
    const auto no_query = url::parse("vless://h");
    ASSERT_TRUE(no_query.has_value());
    EXPECT_EQ(link_query_field(*no_query, "a", "d"), "d");
}

}  // namespace
}  // namespace tovrin::subscription
