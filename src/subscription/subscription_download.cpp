/*
 * Turns a subscription link into a stored server list and keeps the user's chosen server across
 * refreshes. fetch_and_store_subscription runs the steps in order: it takes the controller's
 * operation lock, requires the tunnel to be down, validates the trimmed link, downloads it, parses
 * the body, and picks the selected id with keep_selected_server. It checks the tunnel once more
 * and only then saves. Import and refresh differ in where the link and previous selection come
 * from, and in strictness. select_server only rewrites the selected id of the stored record.
 */
#include "subscription/subscription_download.hpp"

#include <algorithm>

#include "common/http.hpp"
#include "common/text.hpp"
#include "subscription/messages.hpp"
#include "subscription/subscription_body.hpp"
#include "subscription/subscription_url.hpp"

namespace tovrin::subscription {

namespace {

// Equal as JSON values of the same type: both absent, or both present with the same type and
// value (443 and "443" differ, and so do 443 and 443.0).
bool same_member(const json::Value& a, const json::Value& b, const char* key) {
    // A non-object value has no members, so it counts as lacking the key; ia and ib are
    // dereferenced only when the matching in_ flag is set.
    const bool a_is_object = a.is_object();
    const bool b_is_object = b.is_object();
    const auto ia = a_is_object ? a.find(key) : a.end();
    const auto ib = b_is_object ? b.find(key) : b.end();
    const bool in_a = a_is_object && ia != a.end();
    const bool in_b = b_is_object && ib != b.end();
    // Absent on both sides compares equal, absent on one side only never does.
    if (!in_a || !in_b) {
        return in_a == in_b;
    }
    return ia->type() == ib->type() && *ia == *ib;
}

// The download of step 5 to 8: the body, or the message of what went wrong.
Result<std::string> download(const SubscriptionDependencies& deps, const std::string& url) {
    http::Settings settings;
    settings.connect_timeout = deps.client.connect_timeout;
    settings.total_timeout = deps.client.total_timeout;
    settings.user_agent = subscription_user_agent(deps.app_version);
    settings.redirects = subscription_redirect_policy;
    // A body longer than MAX_SUBSCRIPTION_BODY_BYTES comes back as too_large and gets its own
    // message.
    settings.max_body = MAX_SUBSCRIPTION_BODY_BYTES;
    settings.extra_ca_file = deps.client.extra_ca_file;

    auto response = http::get(url, settings);
    if (!response) {
        // Setup failures keep the client's detail text. Request failures and cancellation share
        // the generic download message.
        switch (response.error().failure) {
            case http::Failure::setup:
                return fail(with_cause(messages::CLIENT_SETUP_FAILED, response.error().detail));
            case http::Failure::too_large:
                return fail(std::string(messages::TOO_LARGE));
            case http::Failure::body:
                return fail(std::string(messages::BODY_FAILED));
            case http::Failure::request:
            case http::Failure::cancelled:
                break;
        }
        return fail(std::string(messages::DOWNLOAD_FAILED));
    }
    // Only 2xx statuses count as success. For example, 304 or 404 fails with that number formatted
    // into the message.
    if (response->status < 200 || response->status > 299) {
        return fail(messages::format(messages::HTTP_STATUS, std::to_string(response->status)));
    }
    return std::move(response->body);
}

}  // namespace

std::string subscription_user_agent(std::string_view app_version) {
    return "TovrinVPN-Desktop/" + std::string(app_version);
}

Result<> subscription_redirect_policy(std::string_view target,
                                      const std::vector<std::string>& requested) {
    // With four URLs already in requested the redirect is followed. With five it fails, whatever
    // the target.
    if (requested.size() >= 5) {
        return fail(std::string(messages::TOO_MANY_REDIRECTS));
    }
    auto parsed = url::parse(target);
    // A target that does not parse is refused as insecure, just like an http one.
    if (!parsed || parsed->scheme != "https") {
        return fail(std::string(messages::INSECURE_REDIRECT));
    }
    return {};
}

Result<std::string> keep_selected_server(const std::vector<StoredServer>& servers,
                                         const std::optional<StoredServer>& previous, bool strict) {
    // With no previous selection the first server wins. servers must not be empty, which
    // parse_subscription_body ensures by failing when no server was given.
    if (!previous) {
        return servers.front().id;
    }
    // The first match by display name and protocol wins; among several equal matches the earliest
    // in list order is chosen.
    const auto by_name = std::ranges::find_if(servers, [&](const StoredServer& s) {
        return s.name == previous->name && s.protocol == previous->protocol;
    });
    if (by_name != servers.end()) {
        return by_name->id;
    }
    // This is the fallback for a renamed server: same protocol and identical server and
    // server_port members in the outbound JSON.
    const auto by_address = std::ranges::find_if(servers, [&](const StoredServer& s) {
        return s.protocol == previous->protocol &&
               same_member(s.outbound, previous->outbound, "server") &&
               same_member(s.outbound, previous->outbound, "server_port");
    });
    if (by_address != servers.end()) {
        return by_address->id;
    }
    // Refresh passes strict, so a vanished selection fails instead of switching to another server.
    if (strict) {
        return fail(std::string(messages::SELECTED_SERVER_GONE));
    }
    return servers.front().id;
}

Result<SubscriptionView> fetch_and_store_subscription(const SubscriptionDependencies& deps,
                                                      std::string_view link,
                                                      const std::optional<StoredServer>& previous,
                                                      bool strict) {
    // The guard holds the operation lock until the function returns, covering the download, the
    // second tunnel check and the save.
    const std::shared_ptr<void> lock = deps.controller.lock();
    if (auto down = deps.controller.ensure_disconnected(); !down) {
        return std::unexpected(down.error());
    }

    // The trimmed text is both validated and stored, so a later refresh requests exactly what was
    // checked.
    const std::string_view trimmed = text::trim_white_space(link);
    auto parsed = validate_subscription_url(trimmed);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }

    auto body = download(deps, parsed->href());
    if (!body) {
        return std::unexpected(body.error());
    }
    auto parsed_body = parse_subscription_body(*body);
    if (!parsed_body) {
        return std::unexpected(parsed_body.error());
    }
    // The selection is resolved before anything is written, so a strict failure leaves the stored
    // file as it was.
    auto selected = keep_selected_server(parsed_body->servers, previous, strict);
    if (!selected) {
        return std::unexpected(selected.error());
    }

    StoredSubscription record;
    record.version = SUBSCRIPTION_FORMAT_VERSION;
    record.subscription_url = std::string(trimmed);
    record.skipped_servers = parsed_body->skipped;
    record.selected_server_id = std::move(*selected);
    record.servers = std::move(parsed_body->servers);

    // The tunnel may have come up while the download ran.
    if (auto down = deps.controller.ensure_disconnected(); !down) {
        return std::unexpected(down.error());
    }
    if (auto saved = save_subscription(*deps.paths, record); !saved) {
        return std::unexpected(saved.error());
    }
    return subscription_view(record);
}

Result<SubscriptionView> import_subscription_url(const SubscriptionDependencies& deps,
                                                 std::string_view link) {
    std::optional<StoredServer> previous;
    // A corrupt or unsupported stored file is not an error here: previous stays empty and the
    // import overwrites the file. Any other load error aborts.
    auto stored = load_subscription(*deps.paths);
    if (stored) {
        if (*stored) {
            // The stored selection is carried into the new list if it still matches there.
            previous = find_selected_server(**stored);
        }
    } else if (stored.error().kind != ErrorKind::corrupt &&
               stored.error().kind != ErrorKind::unsupported) {
        return std::unexpected(stored.error());
    }
    return fetch_and_store_subscription(deps, link, previous, false);
}

Result<SubscriptionView> import_subscription(const SubscriptionDependencies& deps,
                                             std::string_view subscription_url) {
    // The page's import command takes the same path as import_subscription_url.
    return import_subscription_url(deps, subscription_url);
}

Result<SubscriptionView> refresh_subscription(const SubscriptionDependencies& deps) {
    auto stored = load_subscription(*deps.paths);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    // The file loaded, but no subscription is stored yet.
    if (!*stored) {
        return fail(std::string(messages::IMPORT_FIRST));
    }
    const std::optional<StoredServer> previous = find_selected_server(**stored);
    // Refresh requests the stored URL again and is strict about keeping the selection.
    return fetch_and_store_subscription(deps, (*stored)->subscription_url, previous, true);
}

Result<SubscriptionView> select_server(const SubscriptionDependencies& deps,
                                       std::string_view server_id) {
    const std::shared_ptr<void> lock = deps.controller.lock();
    // This is the same lock and tunnel check as in fetch, so the selection cannot change while
    // connected or during an import.
    if (auto down = deps.controller.ensure_disconnected(); !down) {
        return std::unexpected(down.error());
    }
    auto stored = load_subscription(*deps.paths);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!*stored) {
        return fail(std::string(messages::IMPORT_FIRST));
    }
    StoredSubscription record = std::move(**stored);
    // An id that is not in the stored list is refused, and the file stays unchanged.
    if (std::ranges::find(record.servers, server_id, &StoredServer::id) == record.servers.end()) {
        return fail(std::string(messages::SERVER_NOT_FOUND));
    }
    record.selected_server_id = std::string(server_id);
    if (auto saved = save_subscription(*deps.paths, record); !saved) {
        return std::unexpected(saved.error());
    }
    return subscription_view(record);
}

}  // namespace tovrin::subscription
