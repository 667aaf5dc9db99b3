// Any bytes as a VLESS share link.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link_checks.hpp"
#include "subscription/vless_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The index passed here is 0, so the id built from it is "server-1", as checked below.
    const auto server = tovrin::subscription::parse_vless_link(input, 0);
    if (server) {
        check_stored_server(*server);
        TOVRIN_FUZZ_CHECK(server->id == "server-1");
        TOVRIN_FUZZ_CHECK(server->outbound["type"] == "vless");
        // An accepted VLESS link is labelled by one of these two names, and by no other.
        TOVRIN_FUZZ_CHECK(server->protocol == "VLESS Reality" || server->protocol == "VLESS XHTTP");
    }
    return 0;
}
