/*
 * Fills LAUNCH_KEY_BYTES bytes through the given random source and writes them as lower-case hex.
 * When the source fails, its error is passed on and no key is made.
 */
#include "shell/bridge/launch_key.hpp"

#include <sodium.h>

#include <array>

#include "common/sodium.hpp"
#include "shell/messages.hpp"

namespace tovrin::shell::bridge {

Result<> system_random(std::span<unsigned char> bytes) {
    if (!sodium::ensure_initialized()) {
        return fail(std::string(messages::RANDOM_SOURCE_UNAVAILABLE));
    }
    randombytes_buf(bytes.data(), bytes.size());
    return {};
}

Result<std::string> make_launch_key(const RandomSource& random) {
    std::array<unsigned char, LAUNCH_KEY_BYTES> bytes{};
    if (auto filled = random(bytes); !filled) {
        return std::unexpected(filled.error());
    }
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string key;
    key.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // The high nibble comes first: byte 0xA7 gives "a" then "7", so the key is always twice
        // the byte count long.
        key += DIGITS[byte >> 4];
        key += DIGITS[byte & 0x0F];
    }
    return key;
}

}  // namespace tovrin::shell::bridge
