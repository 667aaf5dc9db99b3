/*
 * Reads UUID text into 16 bytes, writes bytes back as lower-case hyphenated text, and makes random
 * version 4 identifiers. `parse` picks the form by length, braces or prefix, then hands the digit
 * body to `parse_digits`. `new_v4` fills bytes from libsodium's random source, sets the version
 * and variant bits, and formats them with `to_text`.
 */
#include "common/uuid.hpp"

#include <sodium.h>

#include <cstdlib>

#include "common/sodium.hpp"

namespace tovrin::uuid {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 32 hexadecimal digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphenated`.
std::optional<Bytes> parse_digits(std::string_view text, bool hyphenated) {
    // With hyphens, 36 characters minus 4 hyphens leave 32 digits. This check keeps `digit / 2`
    // below 16.
    if (text.size() != (hyphenated ? 36u : 32u)) {
        return std::nullopt;
    }
    Bytes bytes = {};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') {
                return std::nullopt;
            }
            continue;
        }
        const int value = hex_value(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        // Two digits fill one byte. For "3f", the byte becomes 0x03 and then 0x3f.
        bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] << 4 | value);
        ++digit;
    }
    return bytes;
}

}  // namespace

std::optional<Bytes> parse(std::string_view text) {
    if (text.size() == 32) {
        return parse_digits(text, false);
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return parse_digits(text.substr(1, 36), true);
    }
    constexpr std::string_view URN_PREFIX = "urn:uuid:";
    if (text.starts_with(URN_PREFIX)) {
        return parse_digits(text.substr(URN_PREFIX.size()), true);
    }
    // Any other length fails the 36-character check inside `parse_digits`.
    return parse_digits(text, true);
}

std::string to_text(const Bytes& bytes) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 digit groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out.push_back('-');
        }
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0F]);
    }
    return out;
}

std::string new_v4() {
    if (!sodium::ensure_initialized()) {
        // Without the system's random source no identifier can be made safely.
        std::abort();
    }
    Bytes bytes;
    randombytes_buf(bytes.data(), bytes.size());
    // Keeps the low four bits and sets the high four bits to 0100.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return to_text(bytes);
}

}  // namespace tovrin::uuid
