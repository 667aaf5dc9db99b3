// Any bytes as a Hysteria2 share link.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link_checks.hpp"
#include "subscription/hysteria2_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // With 41 passed in, an accepted server must get the id "server-42".
    const auto server = tovrin::subscription::parse_hysteria2_link(input, 41);
    if (server) {
        check_stored_server(*server);
        TOVRIN_FUZZ_CHECK(server->id == "server-42");
        TOVRIN_FUZZ_CHECK(server->outbound["type"] == "hysteria2");
        const std::string& password = server->outbound["password"].get_ref<const std::string&>();
        // The password must be non-empty, at most 4096 bytes, and free of CR, LF and NUL; the
        // explicit length of 3 keeps the NUL in the search set.
        TOVRIN_FUZZ_CHECK(!password.empty() && password.size() <= 4096);
        TOVRIN_FUZZ_CHECK(password.find_first_of(std::string_view("\r\n\0", 3)) ==
                          std::string::npos);
    }
    return 0;
}
