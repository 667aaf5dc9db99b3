// Any bytes as a downloaded subscription body, and as base64 text of every variant, which must
// decode as libsodium decodes it.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "link_checks.hpp"
#include "subscription/subscription_body.hpp"

// Runs the body parser on the raw bytes and checks what it keeps. Then, for each base64 variant,
// it compares the project's decoder with libsodium's decoder on the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto body = tovrin::subscription::parse_subscription_body(input);
    if (body) {
        TOVRIN_FUZZ_CHECK(!body->servers.empty());
        TOVRIN_FUZZ_CHECK(body->servers.size() <= tovrin::subscription::MAX_SERVERS);
        // Every profile takes at least one byte of the body.
        TOVRIN_FUZZ_CHECK(body->servers.size() + body->skipped <= size);
        for (std::size_t i = 0; i < body->servers.size(); ++i) {
            check_stored_server(body->servers[i]);
            // Ids follow the order of the kept servers and start at 1. The server at index 0 is
            // "server-1", the one at index 2 is "server-3".
            TOVRIN_FUZZ_CHECK(body->servers[i].id == "server-" + std::to_string(i + 1));
        }
    }

    // This array is indexed by the integer value of each project variant, so its order must match
    // the numbering of tovrin::base64's variants.
    const int sodium_variants[] = {
        sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
        sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING};
    // libsodium must be initialised before its decoder is used. A negative result means it could
    // not be.
    TOVRIN_FUZZ_CHECK(sodium_init() >= 0);
    for (const auto variant : tovrin::base64::VARIANTS_IN_ORDER) {
        // Each 4 base64 characters decode to at most 3 bytes, and the extra 3 bytes cover a
        // trailing partial group. With size 10 the buffer is 2*3+3 = 9 bytes, while 10 characters
        // decode to at most 7.
        std::string expected(size / 4 * 3 + 3, '\0');
        std::size_t length = 0;
        // Passing no ignore set and no end pointer makes libsodium treat a stray character or
        // unparsed leftover input as a failure. Success is a return of 0.
        const bool decodes =
            sodium_base642bin(reinterpret_cast<unsigned char*>(expected.data()), expected.size(),
                              input.data(), size, nullptr, &length, nullptr,
                              sodium_variants[static_cast<int>(variant)]) == 0;
        expected.resize(length);
        const auto decoded = tovrin::base64::decode(input, variant);
        TOVRIN_FUZZ_CHECK(decoded.has_value() == decodes);
        // The bytes are compared only when libsodium accepted the input. By then the check above
        // has shown that `decoded` holds a value.
        TOVRIN_FUZZ_CHECK(!decodes || *decoded == expected);
    }
    return 0;
}
