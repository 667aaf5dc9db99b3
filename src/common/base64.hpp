#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin::base64 {

// The RFC 4648 forms, in the order a reader of unknown text tries them.
enum class Variant {
    standard,           // "+" and "/", "=" padding required
    standard_unpadded,  // "+" and "/", no "=" allowed
    url_safe,           // "-" and "_", "=" padding required
    url_safe_unpadded,  // "-" and "_", no "=" allowed
};

inline constexpr Variant VARIANTS_IN_ORDER[] = {Variant::standard, Variant::standard_unpadded,
                                                Variant::url_safe, Variant::url_safe_unpadded};

// The decoded bytes, or nothing when the text is not in the variant: a character outside its
// alphabet (white space included), wrong padding, or leftover bits that are not zero. Empty text
// decodes to no bytes.
std::optional<std::string> decode(std::string_view text, Variant variant);

}  // namespace tovrin::base64
