#include "common/base64.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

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

// libsodium's strict decoder, which the variants are defined by.
std::optional<std::string> decode_with_libsodium(std::string_view text, Variant variant) {
    const int variants[] = {
        sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
        sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING};
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          variants[static_cast<int>(variant)]) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Every text of up to six characters drawn from both alphabets' own characters, the padding, a
// character of no alphabet, and letters whose low bits are zero or not.
TEST(Base64, EveryShortTextDecodesAsLibsodiumDecodesIt) {
    ASSERT_GE(sodium_init(), 0);
    const char characters[] = {'A', 'B', 'Q', '8', '+', '/', '-', '_', '=', ' '};
    constexpr std::size_t COUNT = std::size(characters);
    std::size_t accepted = 0;
    std::size_t combinations = 1;
    for (std::size_t length = 0; length <= 6; ++length, combinations *= COUNT) {
        for (std::size_t n = 0; n < combinations; ++n) {
            std::string text;
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= COUNT) {
                text.push_back(characters[rest % COUNT]);
            }
            for (const Variant variant : VARIANTS_IN_ORDER) {
                const auto decoded = decode(text, variant);
                if (decoded != decode_with_libsodium(text, variant)) {
                    ADD_FAILURE() << testing::PrintToString(text) << " variant "
                                  << static_cast<int>(variant);
                    return;
                }
                accepted += decoded.has_value();
            }
        }
    }
    EXPECT_GT(accepted, 10'000u);  // the table holds both outcomes in numbers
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
