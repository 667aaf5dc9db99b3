/*
 * Checks an XHTTP extra text against a fixed allow-list. The text is parsed strictly and must be
 * an object, and each member must be one of six known keys, with that key's type and range. Every
 * refusal returns the same message.
 */
#include "transport/xhttp_extra.hpp"

#include <cstdint>

#include "transport/messages.hpp"

namespace tovrin::transport {

namespace {

// Example: with the range 1 to 1024, the number 5 passes, while 5.0, -5 and 2000 fail.
bool is_unsigned_in(const json::Value& value, std::uint64_t low, std::uint64_t high) {
    // Only a number written without sign, fraction or exponent is held as unsigned.
    if (!value.is_number_unsigned()) {
        return false;
    }
    const auto number = value.get<std::uint64_t>();
    return number >= low && number <= high;
}

bool is_valid_member(const std::string& key, const json::Value& value) {
    // Any key not named here, including a known key written in another case, reaches the final
    // false and is refused.
    if (key == "noSSEHeader" || key == "noGRPCHeader") {
        return value.is_boolean();
    }
    if (key == "uplinkHTTPMethod") {
        return value.is_string() && (value.get_ref<const std::string&>() == "POST" ||
                                     value.get_ref<const std::string&>() == "OPTIONS");
    }
    if (key == "scMaxEachPostBytes") {
        return is_unsigned_in(value, 1, 16'000'000);
    }
    if (key == "scMaxBufferedPosts") {
        return is_unsigned_in(value, 1, 1'024);
    }
    if (key == "scMinPostsIntervalMs") {
        return is_unsigned_in(value, 0, 60'000);
    }
    return false;
}

}  // namespace

Result<json::Value> validate_xhttp_extra(std::string_view text) {
    if (text.empty()) {
        return json::Value::object();
    }
    // The size is checked before parsing, so an oversized text is refused without being read.
    if (text.size() > MAX_XHTTP_EXTRA_BYTES) {
        return fail(std::string(messages::UNSUPPORTED_XHTTP_EXTRA));
    }
    // A member given twice keeps its last value, and only that value is checked.
    auto document = json::parse_strict(text);
    if (!document || !document->value.is_object()) {
        return fail(std::string(messages::UNSUPPORTED_XHTTP_EXTRA));
    }
    for (const auto& [key, value] : document->value.items()) {
        if (!is_valid_member(key, value)) {
            return fail(std::string(messages::UNSUPPORTED_XHTTP_EXTRA));
        }
    }
    return std::move(document->value);
}

}  // namespace tovrin::transport
