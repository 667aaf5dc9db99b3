#include "common/base64.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tovrin::base64 {

namespace {

constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;

using Values = std::array<std::uint8_t, 256>;

// The value of each byte as a character of the alphabet whose last two characters are given.
constexpr Values values_of(char c62, char c63) {
    Values values{};
    values.fill(NOT_IN_ALPHABET);
    constexpr std::string_view FIRST_62 =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < FIRST_62.size(); ++i) {
        values[static_cast<unsigned char>(FIRST_62[i])] = static_cast<std::uint8_t>(i);
    }
    values[static_cast<unsigned char>(c62)] = 62;
    values[static_cast<unsigned char>(c63)] = 63;
    return values;
}

constexpr Values STANDARD = values_of('+', '/');
constexpr Values URL_SAFE = values_of('-', '_');

}  // namespace

std::optional<std::string> decode(std::string_view text, Variant variant) {
    const bool url_safe = variant == Variant::url_safe || variant == Variant::url_safe_unpadded;
    const bool padded = variant == Variant::standard || variant == Variant::url_safe;
    const Values& values = url_safe ? URL_SAFE : STANDARD;

    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    std::uint32_t bits = 0;  // the characters read, six bits each; only the last few matter
    unsigned pending = 0;    // how many of those bits are not in `out` yet
    std::size_t pos = 0;
    for (; pos < text.size(); ++pos) {
        const std::uint8_t value = values[static_cast<unsigned char>(text[pos])];
        if (value == NOT_IN_ALPHABET) {
            break;
        }
        bits = bits << 6 | value;
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out[length++] = static_cast<char>((bits >> pending) & 0xFF);
        }
    }
    // One character too many leaves six bits; the bits left over must be zero.
    if (pending > 4 || (bits & ((1u << pending) - 1)) != 0) {
        return std::nullopt;
    }
    // Two characters of a last group take "==", three take "=".
    if (padded) {
        for (unsigned padding = pending / 2; padding > 0; --padding, ++pos) {
            if (pos >= text.size() || text[pos] != '=') {
                return std::nullopt;
            }
        }
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

}  // namespace tovrin::base64
