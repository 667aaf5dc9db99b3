/*
 * Turns an import link into the one pending offer kept under the Onboarding lock, lets the page
 * read that offer's id and host, and clears it when the user accepts or dismisses it. Freshness
 * against OFFER_LIFETIME is checked at every access rather than by a timer. An expired offer stays
 * stored until it is read, replaced or refused. The lock is never held while the import callback
 * runs.
 */
#include "onboarding/import_offers.hpp"

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"
#include "onboarding/messages.hpp"
#include "subscription/subscription_url.hpp"

namespace tovrin::onboarding {

namespace {

// Fresh strictly under the lifetime: an offer made at t is fresh at t+599s and expired at t+600s.
bool is_fresh(const PendingImport& offer, std::chrono::steady_clock::time_point now) {
    return now - offer.created < OFFER_LIFETIME;
}

// The host of a subscription link that has passed the link rules.
std::string link_host(std::string_view subscription_url) {
    // An empty host comes back only for a link that fails the subscription link rules.
    auto parsed = subscription::validate_subscription_url(subscription_url);
    return parsed ? parsed->hostname() : std::string();
}

}  // namespace

std::string_view service_site() {
    return TOVRIN_SERVICE_SITE;
}

std::optional<std::string> import_link_subscription_url(std::string_view argument) {
    // The size limit and the raw control-character test come before any parsing.
    if (argument.size() > MAX_IMPORT_LINK_BYTES || text::contains_control(argument)) {
        return std::nullopt;
    }
    auto link = url::parse(argument);
    if (!link || link->scheme != "tovrinvpn") {
        return std::nullopt;
    }
    // With this non-special scheme the URL parser reads the host as opaque, so only the literal
    // host "import" passes.
    if (!link->host || link->host->type != url::HostType::opaque || link->host->text != "import") {
        return std::nullopt;
    }
    const std::string path = link->pathname();
    if (!path.empty() && path != "/") {
        return std::nullopt;
    }
    if (!link->username.empty() || !link->password.empty() || link->port || link->fragment) {
        return std::nullopt;
    }
    // A missing query gives no pairs, and a repeated or extra key gives more than one; both are
    // refused.
    auto pairs = url::parse_form_urlencoded(link->query.value_or(""));
    if (pairs.size() != 1 || pairs.front().first != "url") {
        return std::nullopt;
    }
    std::string value = std::move(pairs.front().second);
    // Form decoding has already undone percent escapes, so control characters are checked again on
    // the decoded value.
    if (text::contains_control(value) || !subscription::validate_subscription_url(value)) {
        return std::nullopt;
    }
    return value;
}

void handle_import_link(Onboarding& state, const OfferShell& shell, std::string_view argument) {
    auto subscription_url = import_link_subscription_url(argument);
    if (!subscription_url) {
        return;
    }
    // A lock that cannot be taken stores nothing, yet the window is still raised and the page
    // told. A fresh offer is never replaced, so the id the page already holds stays valid.
    if (auto slot = state.lock()) {
        const auto now = shell.clock->now();
        if (!slot->pending || !is_fresh(*slot->pending, now)) {
            std::string host = link_host(*subscription_url);
            slot->pending =
                PendingImport{uuid::new_v4(), std::move(*subscription_url), std::move(host), now};
        }
    }
    // Each callback is optional; an empty one is skipped.
    if (shell.raise_main_window)
        shell.raise_main_window();
    if (shell.announce_offer)
        shell.announce_offer();
}

std::optional<PendingImportView> pending_import(Onboarding& state, const Clock& clock) {
    auto slot = state.lock();
    if (!slot || !slot->pending) {
        return std::nullopt;
    }
    if (!is_fresh(*slot->pending, clock.now())) {
        // The expired offer is removed here, so later reads and accepts see nothing.
        slot->pending.reset();
        return std::nullopt;
    }
    return PendingImportView{slot->pending->id, slot->pending->host};
}

json::Record pending_import_view(const std::optional<PendingImportView>& offer) {
    if (!offer) {
        return nullptr;
    }
    json::Record view = json::Record::object();
    view["id"] = offer->id;
    view["host"] = offer->host;
    return view;
}

Result<subscription::SubscriptionView> accept_import(
    Onboarding& state, const Clock& clock, std::string_view id,
    const std::function<Result<subscription::SubscriptionView>(std::string_view)>& import) {
    std::string subscription_url;
    {
        auto slot = state.lock();
        if (!slot) {
            return fail(std::string(messages::OFFER_UNREADABLE));
        }
        if (!slot->pending || slot->pending->id != id || !is_fresh(*slot->pending, clock.now())) {
            return fail(std::string(messages::OFFER_EXPIRED));
        }
        // The link is copied out so that the lock is released before `import` runs.
        subscription_url = slot->pending->url;
    }
    auto view = import(subscription_url);
    if (!view) {
        // On failure the offer stays, and the user may try again while it is fresh.
        return view;
    }
    // Cleared by id, so only the offer that was accepted is removed.
    dismiss_pending_import(state, id);
    return view;
}

void dismiss_pending_import(Onboarding& state, std::string_view id) {
    auto slot = state.lock();
    if (slot && slot->pending && slot->pending->id == id) {
        slot->pending.reset();
    }
}

Result<> open_subscription_page(std::string_view page,
                                const std::function<Result<>(std::string_view)>& open_url,
                                std::string_view site) {
    std::string address(site);
    if (page == "account") {
        address += "/account";
    } else if (page == "buy") {
        address += "/buy";
    } else {
        // Any page name other than these two fails without opening anything.
        return fail(std::string(messages::UNKNOWN_PAGE));
    }
    if (!open_url(address)) {
        const auto origin = url::parse(site);
        // A site that does not parse leaves an empty host between the two message parts.
        return fail(std::string(messages::BROWSER_FAILED_BEFORE) +
                    (origin ? origin->hostname() : "") +
                    std::string(messages::BROWSER_FAILED_AFTER));
    }
    return {};
}

}  // namespace tovrin::onboarding
