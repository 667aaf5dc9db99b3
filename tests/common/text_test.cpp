#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrin::text {
namespace {

const std::string FFFD = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(Utf8, ValidityAndLossyDecodingFollowMaximalSubparts) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", true, "\xD0\x9F\xD1\x80\xD0\xB8"},  // При
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},                  // U+1F600
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
        {"\xF0\x9F\x98", false, FFFD},                 // truncated: one maximal subpart
        {"\xED\xA0\x80", false, repeat(FFFD, 3)},      // a surrogate is three subparts
        {"\xC0\xAF", false, repeat(FFFD, 2)},          // overlong
        {"\xE0\x80\xAF", false, repeat(FFFD, 3)},      // overlong three-byte form
        {"\xF4\x90\x80\x80", false, repeat(FFFD, 4)},  // above U+10FFFF
        {"\xF5\x80", false, repeat(FFFD, 2)},
        {"a\x80z", false, "a" + FFFD + "z"},  // lone continuation byte
        {"\xE2\x82x", false, FFFD + "x"},     // cut short before ASCII
        {"\xFF", false, FFFD},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, EncodingRoundTripsEveryPlane) {
    for (char32_t cp :
         {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string bytes;
        append_utf8(bytes, cp);
        std::size_t pos = 0;
        EXPECT_EQ(next_code_point(bytes, pos), cp);
        EXPECT_EQ(pos, bytes.size());
    }
}

TEST(WhiteSpace, TrimUsesTheUnicodeSet) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\x85x\xC2\xA0", "x"},                      // NEL and NO-BREAK SPACE
        {"\xE3\x80\x80x\xE2\x80\xA8\xE2\x80\xAF", "x"},  // IDEOGRAPHIC SPACE, LINE SEPARATOR, NNBSP
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},              // U+FEFF is not white space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // ZERO WIDTH SPACE is not either
        {"   ", ""},
        {"", ""},
        {" \x80 ", "\x80"},  // ill-formed bytes are kept as text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
    }
}

// The rules by their definitions, decoding every code point from the front: what the shortcuts
// for ASCII bytes and for trimming from the back must agree with.
std::string_view trim_by_definition(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        std::size_t next = begin;
        const auto cp = next_code_point(utf8, next);
        if (!cp || !is_white_space(*cp)) {
            break;
        }
        begin = next;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < utf8.size()) {
        const auto cp = next_code_point(utf8, pos);
        if (!cp || !is_white_space(*cp)) {
            end = pos;
        }
    }
    return utf8.substr(begin, end - begin);
}

bool valid_by_definition(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (!next_code_point(bytes, pos)) {
            return false;
        }
    }
    return true;
}

std::string lossy_by_definition(std::string_view bytes) {
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        if (next_code_point(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            append_utf8(out, REPLACEMENT_CHARACTER);
        }
    }
    return out;
}

// Every sequence of up to five pieces: white space of one to three bytes, text, and pieces of
// sequences that join with their neighbours into white space, other letters or ill-formed bytes.
TEST(WhiteSpace, TrimAgreesWithDecodingFromTheFrontOnEveryShortMix) {
    const std::string pieces[] = {
        " ",        "\t",   "\v",   "a",    "\xC2\x85",         "\xC2\xA0", "\xE2\x80\xA8",
        "\xE2\x80", "\xA8", "\xC2", "\x80", "\xF0\x9F\x98\x80", "\xFF",
    };
    constexpr std::size_t COUNT = std::size(pieces);
    std::size_t checked = 0;
    for (std::size_t length = 0; length <= 5; ++length) {
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < length; ++i) {
            combinations *= COUNT;
        }
        for (std::size_t n = 0; n < combinations; ++n) {
            std::string text;
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= COUNT) {
                text += pieces[rest % COUNT];
            }
            const std::string_view trimmed = trim_white_space(text);
            const std::string_view expected = trim_by_definition(text);
            // Same bytes at the same place: the result is a view into the text.
            if (trimmed.data() - text.data() != expected.data() - text.data() ||
                trimmed.size() != expected.size()) {
                ADD_FAILURE() << testing::PrintToString(text) << " gives "
                              << testing::PrintToString(std::string(trimmed)) << ", not "
                              << testing::PrintToString(std::string(expected));
                return;
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 400'000u);
}

// A byte that is not ASCII, or a whole sequence, at every place around the eight-byte steps.
TEST(Utf8, AsciiRunsOfEveryLengthAroundOtherBytes) {
    const std::string inserts[] = {
        "\x80", "\xFF", "\xD0\x96", "\xE2\x82", "\xF0\x9F\x98\x80", "\xED\xA0\x80"};
    for (const std::string& insert : inserts) {
        for (std::size_t before = 0; before <= 19; ++before) {
            for (const std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string text =
                    std::string(before, 'a') + insert + std::string(after, 'z');
                SCOPED_TRACE(testing::PrintToString(text));
                EXPECT_FALSE(is_ascii(text));
                EXPECT_EQ(is_valid_utf8(text), valid_by_definition(text));
                EXPECT_EQ(decode_utf8_lossy(text), lossy_by_definition(text));
            }
        }
    }
    for (std::size_t length = 0; length <= 17; ++length) {
        const std::string text(length, '~');
        EXPECT_TRUE(is_ascii(text));
        EXPECT_TRUE(is_valid_utf8(text));
        EXPECT_EQ(decode_utf8_lossy(text), text);
    }
}

TEST(Control, CcCategoryOnly) {
    EXPECT_TRUE(is_control(U'\0'));
    EXPECT_TRUE(is_control(U'\x1F'));
    EXPECT_TRUE(is_control(U'\x7F'));
    EXPECT_TRUE(is_control(U'\x9F'));
    EXPECT_FALSE(is_control(U' '));
    EXPECT_FALSE(is_control(U'\xA0'));
    EXPECT_FALSE(is_control(U'\u200B'));  // a format character, not a control

    EXPECT_TRUE(contains_control("ab\x7F"));
    EXPECT_TRUE(contains_control("a\xC2\x85"));   // NEL, U+0085
    EXPECT_FALSE(contains_control("a\xC5\x85"));  // Ņ shares the last byte with NEL
    EXPECT_EQ(code_point_count("a\xD0\x96\xF0\x9F\x98\x80"), 3u);
}

TEST(CaseMapping, AsciiHelpersTouchOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("Chrome.EXE \xC3\x89t\xC3\xA9"), "chrome.exe \xC3\x89t\xC3\xA9");
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"Telegram.exe", "telegram.EXE", true},
        {"", "", true},
        {"a.exe", "a.exe ", false},
        {"\xC3\x89.exe", "\xC3\xA9.exe", false},  // É and é differ outside ASCII
        {"[", "{", false},                        // 0x5B and 0x7B are not letters
        {"@", "`", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(CaseMapping, FullLowerCasingFollowsUnicode) {
    struct Case {
        std::string text;
        std::string lowered;
    };
    const Case cases[] = {
        {"Telegram", "telegram"},
        {"\xC3\x89"
         "CLAIR",
         "\xC3\xA9"
         "clair"},                                                                 // ÉCLAIR
        {"\xD0\xA2\xD0\x95\xD0\xA1\xD0\xA2", "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82"},  // ТЕСТ
        {"\xC4\xB0", "i\xCC\x87"},                 // İ: i and a combining dot
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},  // ΟΣ: a final sigma
        {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ: not final
        {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN
        {"a\xFF"
         "b",
         "a" + FFFD + "b"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_lower(c.text), c.lowered) << c.text;
    }
}

}  // namespace
}  // namespace tovrin::text
