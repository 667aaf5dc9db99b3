/*
 * Tests validate_xhttp_extra, which accepts the text of an XHTTP "extra" setting only when it is
 * one JSON object holding known keys with values of the right type and range, and returns the
 * parsed object. The helper check() turns each result into compact JSON text or nothing, and
 * asserts along the way that every refusal carries UNSUPPORTED_XHTTP_EXTRA and every acceptance is
 * an object. This lets the case table compare only the written form. Further tests cover the size
 * limit and the type kept for numbers.
 */
#include "transport/xhttp_extra.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transport/messages.hpp"

namespace tovrin::transport {
namespace {

// The object written back as compact JSON, or nothing for the refusal.
std::optional<std::string> check(const std::string& text) {
    // The message is checked here, so the tables only have to record whether the text was refused.
    const auto result = validate_xhttp_extra(text);
    if (!result) {
        EXPECT_EQ(result.error().message, messages::UNSUPPORTED_XHTTP_EXTRA);
        return std::nullopt;
    }
    EXPECT_TRUE(result->is_object());
    // The compact text has its keys in sorted order, as the last case of the table shows.
    return json::to_text(*result);
}

TEST(XhttpExtra, AcceptsOnlyTheKnownKeysWithinTheirRanges) {
    using std::nullopt;
    struct Case {
        std::string text;
        std::optional<std::string> written;
    };
    // The empty text stands for an empty object, but text of spaces only is refused.
    const Case cases[] = {
        {"", "{}"},
        {"{}", "{}"},
        {" \t\r\n{ }\n", "{}"},
        {"   ", nullopt},
        {"null", nullopt},
        {"[]", nullopt},
        {"true", nullopt},
        {"7", nullopt},
        {R"("{}")", nullopt},
        {"{} x", nullopt},
        {"{}{}", nullopt},
        {"\xEF\xBB\xBF{}", nullopt},  // a byte-order mark is not JSON white space
        {std::string("{\"noSSEHeader\":true}\0junk", 25), nullopt},  // nothing may follow the value
        {R"({"noSSEHeader":true})", R"({"noSSEHeader":true})"},
        {R"({"noGRPCHeader":false})", R"({"noGRPCHeader":false})"},
        {R"({"noSSEHeader":"true"})", nullopt},
        {R"({"noGRPCHeader":1})", nullopt},
        {R"({"uplinkHTTPMethod":"POST"})", R"({"uplinkHTTPMethod":"POST"})"},
        {R"({"uplinkHTTPMethod":"OPTIONS"})", R"({"uplinkHTTPMethod":"OPTIONS"})"},
        {R"({"uplinkHTTPMethod":"post"})", nullopt},
        {R"({"uplinkHTTPMethod":"GET"})", nullopt},
        {R"({"uplinkHTTPMethod":"PUT"})", nullopt},
        {R"({"scMinPostsIntervalMs":0})", R"({"scMinPostsIntervalMs":0})"},
        {R"({"scMinPostsIntervalMs":60000})", R"({"scMinPostsIntervalMs":60000})"},
        {R"({"scMinPostsIntervalMs":60001})", nullopt},
        {R"({"scMinPostsIntervalMs":-0})", nullopt},
        {R"({"scMaxEachPostBytes":0})", nullopt},
        {R"({"scMaxEachPostBytes":1})", R"({"scMaxEachPostBytes":1})"},
        {R"({"scMaxEachPostBytes":16000000})", R"({"scMaxEachPostBytes":16000000})"},
        {R"({"scMaxEachPostBytes":16000001})", nullopt},
        {R"({"scMaxEachPostBytes":18446744073709551616})", nullopt},  // beyond 64 bits
        {R"({"scMaxBufferedPosts":1024})", R"({"scMaxBufferedPosts":1024})"},
        {R"({"scMaxBufferedPosts":1025})", nullopt},
        {R"({"scMaxBufferedPosts":0})", nullopt},
        {R"({"scMaxBufferedPosts":10.0})", nullopt},
        {R"({"scMaxBufferedPosts":-1})", nullopt},
        {R"({"scMaxBufferedPosts":1e2})", nullopt},
        {R"({"scMaxBufferedPosts":"10"})", nullopt},
        {R"({"scmaxbufferedposts":10})", nullopt},  // keys are case-sensitive
        {R"({"other":1})", nullopt},
        {R"({"noSSEHeader":true,"noSSEHeader":"x"})", nullopt},  // the last value counts
        {R"({"noSSEHeader":"x","noSSEHeader":false})", R"({"noSSEHeader":false})"},
        {R"({"scMaxBufferedPosts":30,"uplinkHTTPMethod":"POST","noSSEHeader":true,)"
         R"("scMinPostsIntervalMs":10,"noGRPCHeader":false,"scMaxEachPostBytes":1000000})",
         R"({"noGRPCHeader":false,"noSSEHeader":true,"scMaxBufferedPosts":30,)"
         R"("scMaxEachPostBytes":1000000,"scMinPostsIntervalMs":10,"uplinkHTTPMethod":"POST"})"},
    };
    // PrintToString shows control bytes such as the NUL in readable form.
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.text), c.written) << ::testing::PrintToString(c.text);
    }
}

// The text is padded with spaces to exactly MAX_XHTTP_EXTRA_BYTES and accepted; one more space,
// which is only white space, is refused, so the length is checked before any parsing.
TEST(XhttpExtra, TextsBeyond4096BytesAreNotRead) {
    const std::string head = R"({"noSSEHeader":true})";
    // The head is 20 bytes, so the padding is the limit minus 20 spaces.
    const std::string exactly = head + std::string(MAX_XHTTP_EXTRA_BYTES - head.size(), ' ');
    EXPECT_EQ(check(exactly), head);
    EXPECT_EQ(check(exactly + " "), std::nullopt);
}

// The parsed number keeps its unsigned type, neither signed nor floating, so it is written back as
// 7 and not 7.0. This agrees with the table refusing "-0", "10.0" and "1e2" even where the value
// is in range.
TEST(XhttpExtra, NumbersStayAsRead) {
    const auto result = validate_xhttp_extra(R"({"scMaxBufferedPosts":7})");
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE((*result)["scMaxBufferedPosts"].is_number_unsigned());
}

}  // namespace
}  // namespace tovrin::transport
