#pragma once

#include <string>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "subscription/stored_subscription.hpp"

// What every accepted server must look like, whatever link it came from.
inline void check_stored_server(const tovrin::subscription::StoredServer& server) {
    using tovrin::json::Value;
    TOVRIN_FUZZ_CHECK(server.id.starts_with("server-"));
    TOVRIN_FUZZ_CHECK(tovrin::text::is_valid_utf8(server.name) && !server.name.empty());
    TOVRIN_FUZZ_CHECK(tovrin::text::code_point_count(server.name) <= 80);
    TOVRIN_FUZZ_CHECK(!tovrin::text::contains_control(server.name));
    const Value& outbound = server.outbound;
    TOVRIN_FUZZ_CHECK(outbound.is_object());
    TOVRIN_FUZZ_CHECK(outbound["tag"] == "selected-app-vpn");
    TOVRIN_FUZZ_CHECK(outbound["server_port"].is_number_unsigned());
    TOVRIN_FUZZ_CHECK(outbound["server_port"].get<std::uint64_t>() <= 65535);
    TOVRIN_FUZZ_CHECK(outbound["server"].is_string() &&
                      !outbound["server"].get<std::string>().empty());
    TOVRIN_FUZZ_CHECK(outbound["tls"]["enabled"] == true);
    // The stored file holds the outbound as JSON text: it must read back unchanged.
    const std::string text = tovrin::json::to_text(outbound);
    const auto back = tovrin::json::parse_strict(text);
    TOVRIN_FUZZ_CHECK(back.has_value() && back->value == outbound);
}
