// Any bytes as a downloaded subscription body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link_checks.hpp"
#include "subscription/subscription_body.hpp"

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
            TOVRIN_FUZZ_CHECK(body->servers[i].id == "server-" + std::to_string(i + 1));
        }
    }
    return 0;
}
