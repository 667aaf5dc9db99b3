#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Unicode text held as UTF-8 bytes.
namespace tovrin::text {

inline constexpr char32_t REPLACEMENT_CHARACTER = U'\uFFFD';

// Decodes the code point that starts at `pos` and moves `pos` past it. An ill-formed sequence
// yields nothing and moves `pos` past its maximal subpart (at least one byte), so a caller that
// substitutes U+FFFD for each failure follows the WHATWG and Unicode recommended practice.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF, shortest
// forms only).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t cp);

// True when any code point of well-formed UTF-8 text is a control character.
bool contains_control(std::string_view utf8);

// The text without leading and trailing White_Space code points. Ill-formed bytes count as text,
// not as white space.
std::string_view trim_white_space(std::string_view utf8);

// The number of code points of well-formed UTF-8 text.
std::size_t code_point_count(std::string_view utf8);

// The text with the ASCII letters A to Z lowered; every other byte stays.
std::string ascii_lower(std::string_view text);

// Equal length and equal bytes once the ASCII letters are lowered; no other case folding.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// Full Unicode lower-casing by the default, language-independent mapping (U+0130 becomes "i" and
// a combining dot, a final sigma becomes U+03C2). Ill-formed bytes become U+FFFD first.
std::string to_lower(std::string_view utf8);

}  // namespace tovrin::text
