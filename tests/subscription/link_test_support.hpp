#pragma once

#include <string>

#include "base/result.hpp"
#include "common/json.hpp"
#include "subscription/stored_subscription.hpp"

namespace tovrin::subscription::test_support {

inline const std::string TEST_UUID = "7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13";

// The refusal's message, or the accepted server's outbound as compact JSON text.
inline std::string outcome(const Result<StoredServer>& server) {
    return server ? json::to_text(server->outbound) : server.error().message;
}

// One value of the accepted server's outbound as compact JSON text ("" when absent), or the
// refusal's message.
inline std::string outbound_at(const Result<StoredServer>& server, const std::string& pointer) {
    if (!server) {
        return server.error().message;
    }
    const json::Value::json_pointer at(pointer);
    return server->outbound.contains(at) ? json::to_text(server->outbound.at(at)) : std::string();
}

}  // namespace tovrin::subscription::test_support
