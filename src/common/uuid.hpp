#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// The 16 bytes of a UUID written in one of the usual forms, hexadecimal digits in either case:
// 32 digits, the hyphenated 8-4-4-4-12 form, that form inside braces, or that form after
// "urn:uuid:". The version and variant bits are not checked.
std::optional<Bytes> parse(std::string_view text);

// A random (version 4) UUID in the lower-case hyphenated form of 36 characters.
std::string new_v4();

// The lower-case hyphenated form.
std::string to_text(const Bytes& bytes);

}  // namespace tovrin::uuid
