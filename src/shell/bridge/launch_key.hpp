#pragma once

// The key that the page-side script sends with every call: drawn anew for every launch from the
// system's random source, and known only to the shell and the script it injects into the
// embedded page. Without it the shell cannot tell its own page's calls from anyone else's, so
// there is no fallback: when the random source cannot start, the shell does not start either.

#include <functional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace tovrin::shell::bridge {

// Fills the bytes with cryptographically strong random bytes, or fails.
using RandomSource = std::function<Result<>(std::span<unsigned char>)>;

// The system's random source (libsodium's, over the kernel's).
Result<> system_random(std::span<unsigned char> bytes);

inline constexpr std::size_t LAUNCH_KEY_BYTES = 16;

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> make_launch_key(const RandomSource& random = system_random);

}  // namespace tovrin::shell::bridge
