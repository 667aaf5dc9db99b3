#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/clock.hpp"
#include "onboarding/onboarding.hpp"
#include "subscription/subscription_view.hpp"

// Subscriptions offered by the service's web site through import links
// ("tovrinvpn://import?url=<https link>"): kept as a pending offer until the user accepts or
// dismisses it on the page.
namespace tovrin::onboarding {

// An offer is fresh for this long after it was made.
inline constexpr std::chrono::seconds OFFER_LIFETIME{600};
inline constexpr std::size_t MAX_IMPORT_LINK_BYTES = 16384;

// What import links need of the running application.
struct OfferShell {
    // Restores the main window if minimised, shows it and gives it the focus, if it exists.
    std::function<void()> raise_main_window;
    // Tells the page that an offer is waiting.
    std::function<void()> announce_offer;
    // Stamps new offers.
    const Clock* clock = &Clock::system();
};

// The subscription link an import link carries, or nothing when the argument is not an import
// link for an acceptable subscription link.
std::optional<std::string> import_link_subscription_url(std::string_view argument);

// Keeps the link of a valid import link as the pending offer (unless a fresh offer is pending),
// then raises the main window and tells the page. Anything else is ignored without a word: the
// argument may come from any web page.
void handle_import_link(Onboarding& state, const OfferShell& shell, std::string_view argument);

// What the page is told of the fresh offer: its id, and the host of the link it carries, so
// that the user sees where an accepted offer leads.
struct PendingImportView {
    std::string id;
    std::string host;

    friend bool operator==(const PendingImportView&, const PendingImportView&) = default;
};

// The fresh offer; an expired offer is removed.
std::optional<PendingImportView> pending_import(Onboarding& state, const Clock& clock);

// {"id": ..., "host": ...} or null, as the page receives it.
json::Record pending_import_view(const std::optional<PendingImportView>& offer);

// Imports the fresh offer with this id through `import` (which takes the operation lock and
// refuses while the tunnel is up); the offer is cleared only when the import succeeds.
Result<subscription::SubscriptionView> accept_import(
    Onboarding& state, const Clock& clock, std::string_view id,
    const std::function<Result<subscription::SubscriptionView>(std::string_view)>& import);

// Clears the pending offer when its id is `id`; anything else changes nothing.
void dismiss_pending_import(Onboarding& state, std::string_view id);

// The service's web site, an https origin from the application configuration.
std::string_view service_site();

// Opens the service's "buy" or "account" page (on the service's web site `site`, an origin) in
// the user's default browser through `open_url`; a failure names the site's host.
Result<> open_subscription_page(std::string_view page,
                                const std::function<Result<>(std::string_view)>& open_url,
                                std::string_view site = service_site());

}  // namespace tovrin::onboarding
