#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrin::base64 {
namespace {

TEST(Base64, EachVariantAcceptsItsOwnFormOnly) {
    using std::nullopt;
    struct Case {
        std::string text;
        // standard, standard unpadded, URL-safe, URL-safe unpadded
        std::optional<std::string> expected[4];
    };
    const Case cases[] = {
        {"", {"", "", "", ""}},
        {"QQ==", {"A", nullopt, "A", nullopt}},
        {"QQ", {nullopt, "A", nullopt, "A"}},
        {"QQ=", {nullopt, nullopt, nullopt, nullopt}},   // half a pad
        {"QR==", {nullopt, nullopt, nullopt, nullopt}},  // leftover bits are not zero
        {"QUJD", {"ABC", "ABC", "ABC", "ABC"}},
        {"QUJDR", {nullopt, nullopt, nullopt, nullopt}},  // one character too many
        {"+/8=", {"\xFB\xFF", nullopt, nullopt, nullopt}},
        {"+/8", {nullopt, "\xFB\xFF", nullopt, nullopt}},
        {"-_8=", {nullopt, nullopt, "\xFB\xFF", nullopt}},
        {"-_8", {nullopt, nullopt, nullopt, "\xFB\xFF"}},
        {"+_8=", {nullopt, nullopt, nullopt, nullopt}},   // the two alphabets mixed
        {"QU JD", {nullopt, nullopt, nullopt, nullopt}},  // white space is the caller's affair
        {"QUJD\n", {nullopt, nullopt, nullopt, nullopt}},
        {"QQ==QQ==", {nullopt, nullopt, nullopt, nullopt}},  // padding only at the end
    };
    for (const Case& c : cases) {
        for (std::size_t v = 0; v < 4; ++v) {
            EXPECT_EQ(decode(c.text, VARIANTS_IN_ORDER[v]), c.expected[v])
                << testing::PrintToString(c.text) << " variant " << v;
        }
    }
}

TEST(Base64, LongTextDecodesWhole) {
    std::string bytes;
    for (int i = 0; i < 3000; ++i) {
        bytes.push_back(static_cast<char>(i * 7));
    }
    std::string text;
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
        const unsigned group = b(0) << 16 | b(1) << 8 | b(2);
        for (int shift = 18; shift >= 0; shift -= 6) {
            text.push_back(ALPHABET[(group >> shift) & 0x3F]);
        }
    }
    EXPECT_EQ(decode(text, Variant::standard), bytes);
}

}  // namespace
}  // namespace tovrin::base64
