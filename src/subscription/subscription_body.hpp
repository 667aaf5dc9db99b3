#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "subscription/stored_subscription.hpp"

namespace tovrin::subscription {

// The servers a subscription body gives, in the order of their lines, and how many profiles it
// left out.
struct SubscriptionBody {
    std::vector<StoredServer> servers;  // 1 to MAX_SERVERS, ids "server-1" and on
    std::uint64_t skipped = 0;

    friend bool operator==(const SubscriptionBody&, const SubscriptionBody&) = default;
};

// Reads a downloaded subscription: share links one per line, as plain text or base64. Lines that
// are not links, links of other schemes, refused links and links beyond MAX_SERVERS count as
// skipped; lines beginning with "#" are comments. Fails when the body is in neither form or gives
// no server.
Result<SubscriptionBody> parse_subscription_body(std::string_view body);

}  // namespace tovrin::subscription
