// Any bytes as a URL and as a subscription link: no crash, no hang, a parsed URL's written form
// reads back as the same URL, and ASCII input read byte by byte gives what it gives when widened
// to code points first.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "common/url.hpp"
#include "fuzz_check.hpp"
#include "subscription/subscription_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = tovrin::url::parse(input);
    if (tovrin::text::is_ascii(input)) {
        TOVRIN_FUZZ_CHECK(url == tovrin::url::detail::parse_widened(input));
    }
    if (url) {
        const std::string href = url->href();
        TOVRIN_FUZZ_CHECK(tovrin::text::is_valid_utf8(href));
        const auto again = tovrin::url::parse(href);
        TOVRIN_FUZZ_CHECK(again.has_value());
        TOVRIN_FUZZ_CHECK(again->href() == href);
        for (const auto& [name, value] :
             tovrin::url::parse_form_urlencoded(url->query.value_or(""))) {
            TOVRIN_FUZZ_CHECK(tovrin::text::is_valid_utf8(name));
            TOVRIN_FUZZ_CHECK(tovrin::text::is_valid_utf8(value));
        }
    }
    const auto link = tovrin::subscription::validate_subscription_url(input);
    if (link) {
        TOVRIN_FUZZ_CHECK(url.has_value() && link->href() == url->href());
        TOVRIN_FUZZ_CHECK(link->scheme == "https" && !link->fragment);
    }
    return 0;
}
