/*
 * Builds the page's view of the stored subscription and its JSON form, and the work list for node
 * checks. get_subscription reads the file on every call but reuses the view parsed last time when
 * the bytes match exactly. A mutex guards that cache, and a parse failure drops it.
 * node_check_targets loads the record on its own and hands over each server's id and outbound.
 */
#include "subscription/subscription_view.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "subscription/messages.hpp"

namespace tovrin::subscription {

void to_json(json::Record& out, const ServerSummary& summary) {
    out = json::Record::object();
    out["id"] = summary.id;
    out["name"] = summary.name;
    out["protocol"] = summary.protocol;
}

void to_json(json::Record& out, const SubscriptionView& view) {
    out = json::Record::object();
    out["configured"] = view.configured;
    out["skippedServers"] = view.skipped_servers;
    // servers is set to an empty array first, so a view without servers still serializes the key
    // as an empty array.
    out["servers"] = json::Record::array();
    for (const ServerSummary& summary : view.servers) {
        out["servers"].push_back(summary);
    }
    // No selection serializes as JSON null, so the key is always present.
    out["selectedServerId"] =
        view.selected_server_id ? json::Record(*view.selected_server_id) : json::Record(nullptr);
}

std::vector<ServerSummary> server_summaries(const std::vector<StoredServer>& servers) {
    std::vector<ServerSummary> summaries;
    summaries.reserve(servers.size());
    for (const StoredServer& server : servers) {
        summaries.push_back({server.id, server.name, server.protocol});
    }
    return summaries;
}

SubscriptionView subscription_view(const StoredSubscription& record) {
    return SubscriptionView{
        .configured = true,
        .skipped_servers = record.skipped_servers,
        .servers = server_summaries(record.servers),
        .selected_server_id = record.selected_server_id,
    };
}

namespace {

// The view of the file that get_subscription read last, with the file's exact bytes. Every call
// still reads the file; only bytes equal to these skip the parse, so a changed file, whoever
// wrote it and whatever its times say, is always read as it now is.
struct LastView {
    std::string content;
    SubscriptionView view;
};

std::mutex LAST_VIEW_MUTEX;
std::optional<LastView> LAST_VIEW;

}  // namespace

Result<SubscriptionView> get_subscription(const AppPaths& paths) {
    auto path = subscription_path(paths);
    if (!path) {
        return std::unexpected(path.error());
    }
    auto content = read_subscription_file(*path);
    if (!content) {
        return std::unexpected(content.error());
    }
    if (!*content) {
        // No file gives the default view: configured false, no servers, null selection.
        return SubscriptionView{};
    }

    // The lock covers only the cache. The file read above happens outside it.
    const std::lock_guard lock(LAST_VIEW_MUTEX);
    if (LAST_VIEW && LAST_VIEW->content == **content) {
        return LAST_VIEW->view;
    }
    auto record = subscription_from_file(**content);
    if (!record) {
        // After a failed parse no cached view remains, so the next call parses whatever it reads.
        LAST_VIEW.reset();
        return std::unexpected(record.error());
    }
    // The content is moved into the cache only after subscription_from_file has finished reading
    // it.
    LAST_VIEW = LastView{std::move(**content), subscription_view(*record)};
    return LAST_VIEW->view;
}

Result<std::vector<NodeCheckTarget>> node_check_targets(const AppPaths& paths) {
    auto record = load_subscription(paths);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (!*record) {
        return fail(std::string(messages::ADD_SUBSCRIPTION_FIRST));
    }
    // A file listing more than MAX_SERVERS servers is refused as a whole rather than checked in
    // part.
    if ((*record)->servers.size() > MAX_SERVERS) {
        return fail(std::string(messages::TOO_MANY_SERVERS));
    }
    std::vector<NodeCheckTarget> targets;
    targets.reserve((*record)->servers.size());
    // The record is a local value, so its ids and outbounds are moved out instead of copied.
    for (StoredServer& server : (*record)->servers) {
        targets.push_back({std::move(server.id), std::move(server.outbound)});
    }
    return targets;
}

}  // namespace tovrin::subscription
