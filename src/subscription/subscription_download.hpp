#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/app_paths.hpp"
#include "subscription/stored_subscription.hpp"
#include "subscription/subscription_view.hpp"

namespace tovrin::subscription {

// The largest subscription body accepted; exactly this many bytes pass.
inline constexpr std::uint64_t MAX_SUBSCRIPTION_BODY_BYTES = 1'048'576;

struct SubscriptionClientSettings {
    std::chrono::milliseconds connect_timeout{8'000};
    std::chrono::milliseconds total_timeout{20'000};  // the whole exchange, body included
    // Authorities trusted besides the system's (test builds only).
    std::optional<std::filesystem::path> extra_ca_file;
};

// What a change of the subscription needs from the connection code: the process-wide operation
// lock, and the check that the tunnel is down.
struct ControllerAccess {
    // Waits for the operation lock, first come first served; the lock is held until the
    // returned guard is destroyed.
    std::function<std::shared_ptr<void>()> lock;
    // Fails with the connection's message while the tunnel is up.
    std::function<Result<>()> ensure_disconnected;
};

struct SubscriptionDependencies {
    const AppPaths* paths = nullptr;
    std::string app_version;  // for the User-Agent
    SubscriptionClientSettings client;
    ControllerAccess controller;
};

// "TovrinVPN-Desktop/<version>".
std::string subscription_user_agent(std::string_view app_version);

// Follows a redirect only while fewer than five URLs have been requested, and only to https.
Result<> subscription_redirect_policy(std::string_view target,
                                      const std::vector<std::string>& requested);

// The id to select in a new server list (not empty): the previous selection by name and protocol,
// else by protocol, address and port, else the first server (or, when `strict`, a failure).
Result<std::string> keep_selected_server(const std::vector<StoredServer>& servers,
                                         const std::optional<StoredServer>& previous, bool strict);

// Downloads the link, parses it and stores the result, all under the operation lock and only
// while the tunnel is down. Nothing is written unless everything before the save succeeded.
Result<SubscriptionView> fetch_and_store_subscription(const SubscriptionDependencies& deps,
                                                      std::string_view link,
                                                      const std::optional<StoredServer>& previous,
                                                      bool strict);

// Imports a link, keeping the stored selection where the new list allows; a damaged stored file
// is replaced.
Result<SubscriptionView> import_subscription_url(const SubscriptionDependencies& deps,
                                                 std::string_view link);

// The page's commands.
Result<SubscriptionView> import_subscription(const SubscriptionDependencies& deps,
                                             std::string_view subscription_url);
Result<SubscriptionView> refresh_subscription(const SubscriptionDependencies& deps);
Result<SubscriptionView> select_server(const SubscriptionDependencies& deps,
                                       std::string_view server_id);

}  // namespace tovrin::subscription
