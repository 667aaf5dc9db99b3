#include "common/base64.hpp"

#include <sodium.h>

#include "common/sodium.hpp"

namespace tovrin::base64 {

namespace {

int sodium_variant(Variant variant) {
    switch (variant) {
        case Variant::standard:
            return sodium_base64_VARIANT_ORIGINAL;
        case Variant::standard_unpadded:
            return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
        case Variant::url_safe:
            return sodium_base64_VARIANT_URLSAFE;
        case Variant::url_safe_unpadded:
            return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    }
    return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::optional<std::string> decode(std::string_view text, Variant variant) {
    if (!sodium::ensure_initialized()) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::string();
    }
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // Without an end pointer, libsodium refuses text it cannot decode to the last character.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_variant(variant)) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

}  // namespace tovrin::base64
