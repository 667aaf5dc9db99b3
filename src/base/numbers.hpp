#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tovrin {

// A decimal number that fits in 32 unsigned bits: ASCII digits, with one optional leading "+";
// no sign "-", no white space, nothing after the digits.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace tovrin
