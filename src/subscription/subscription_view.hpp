#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/app_paths.hpp"
#include "common/json.hpp"
#include "subscription/stored_subscription.hpp"

namespace tovrin::subscription {

// A server as the page sees it: no connection details.
struct ServerSummary {
    std::string id;
    std::string name;
    std::string protocol;

    friend bool operator==(const ServerSummary&, const ServerSummary&) = default;
};

// The subscription state every subscription command answers with.
struct SubscriptionView {
    bool configured = false;
    std::uint64_t skipped_servers = 0;
    std::vector<ServerSummary> servers;
    std::optional<std::string> selected_server_id;

    friend bool operator==(const SubscriptionView&, const SubscriptionView&) = default;
};

// JSON with the keys in declared order: {"id","name","protocol"} and
// {"configured","skippedServers","servers","selectedServerId"}.
void to_json(json::Record& out, const ServerSummary& summary);
void to_json(json::Record& out, const SubscriptionView& view);

std::vector<ServerSummary> server_summaries(const std::vector<StoredServer>& servers);

// The view of a stored record: configured, with every server in stored order.
SubscriptionView subscription_view(const StoredSubscription& record);

// The get_subscription command: the view of the stored subscription, or the view without one.
Result<SubscriptionView> get_subscription(const AppPaths& paths);

// One entry of the node-check work list.
struct NodeCheckTarget {
    std::string id;
    json::Value outbound;
};

// One target per stored server, in stored order.
Result<std::vector<NodeCheckTarget>> node_check_targets(const AppPaths& paths);

}  // namespace tovrin::subscription
