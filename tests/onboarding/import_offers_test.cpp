/*
 * Tests how an import link of the tovrinvpn scheme becomes a pending subscription offer.
 * import_link_subscription_url accepts or rejects the raw argument, and handle_import_link stores
 * an offer, then calls the shell to raise the window and announce it. pending_import reports the
 * offer and removes it once expired, and accept_import and dismiss_pending_import consume it.
 * OffersTest records the shell callbacks in a string and moves time with a clock the test
 * controls. The last test covers opening the service's buy and account pages.
 */
#include "onboarding/import_offers.hpp"

#include <gtest/gtest.h>

#include "onboarding/messages.hpp"
#include "support/fake_clock.hpp"

namespace tovrin::onboarding {
namespace {

using namespace std::chrono_literals;

// A configured view whose skipped_servers lets a test see the value come back through
// accept_import.
subscription::SubscriptionView configured_view(std::uint64_t skipped = 0) {
    subscription::SubscriptionView view;
    view.configured = true;
    view.skipped_servers = skipped;
    return view;
}

const std::string LINK = "https://example.com/sub?token=abc";
// IMPORT carries LINK percent-encoded as its url parameter, so decoding must give LINK exactly.
const std::string IMPORT = "tovrinvpn://import?url=https%3A%2F%2Fexample.com%2Fsub%3Ftoken%3Dabc";

// The forms shown as accepted are a scheme in any case, the host exactly import with an optional
// trailing slash, and one url parameter among empty query pieces, its value decoded from percent
// and plus signs. Links are refused for a port, path, user info, fragment, other parameter or a
// missing query. They are also refused when the decoded link is not https, holds control
// characters or credentials, or names the loopback address.
TEST(ImportLink, AcceptsOnlyAPlainImportOfAnAcceptableLink) {
    struct Case {
        std::string argument;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {IMPORT, LINK},
        {"TOVRINVPN://import?url=https%3A%2F%2Fexample.com%2Fsub%3Ftoken%3Dabc", LINK},
        {"tovrinvpn://import/?url=https://example.com/a", "https://example.com/a"},
        {"tovrinvpn://import?url=https://example.com/a+b", "https://example.com/a b"},
        {"tovrinvpn://import?&url=https://example.com/&", "https://example.com/"},
        {IMPORT + "&utm=x", std::nullopt},
        {IMPORT + "#frag", std::nullopt},
        {IMPORT + "#", std::nullopt},
        {"tovrinvpn://import:1?url=https://example.com/", std::nullopt},
        {"tovrinvpn://import/x?url=https://example.com/", std::nullopt},
        {"tovrinvpn://IMPORT?url=https://example.com/", std::nullopt},
        {"tovrinvpn://u@import?url=https://example.com/", std::nullopt},
        {"tovrinvpn://u:p@import?url=https://example.com/", std::nullopt},
        {"tovrinvpn://import?link=https://example.com/", std::nullopt},
        {"tovrinvpn://import", std::nullopt},
        {"tovrinvpn:import?url=https://example.com/", std::nullopt},
        {"https://import?url=https://example.com/", std::nullopt},
        {"tovrinvpn://import?url=https%3A%2F%2Fexample.com%2F%0A", std::nullopt},  // line feed
        {"tovrinvpn://import?url=https://example.com/\x01", std::nullopt},
        {"tovrinvpn://import?url=http://example.com/", std::nullopt},
        {"tovrinvpn://import?url=https://127.0.0.1/", std::nullopt},
        {"tovrinvpn://import?url=https://u:p@example.com/", std::nullopt},
        {"not a link", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(import_link_subscription_url(c.argument), c.url) << c.argument;
    }

    // The length rule: 16384 bytes are examined, one more is not (empty query pieces pad it).
    std::string at_limit = "tovrinvpn://import?url=https://example.com/";
    // The padding is made of '&' because empty query pieces are ignored, so the link stays
    // acceptable and only its length decides the result.
    at_limit += std::string(MAX_IMPORT_LINK_BYTES - at_limit.size(), '&');
    ASSERT_EQ(at_limit.size(), MAX_IMPORT_LINK_BYTES);
    EXPECT_TRUE(import_link_subscription_url(at_limit).has_value());
    EXPECT_FALSE(import_link_subscription_url(at_limit + "a").has_value());
}

class OffersTest : public ::testing::Test {
  protected:
    // Each shell callback appends its name to calls_, so a test sees both which callbacks ran and
    // in what order, for example "raise announce ".
    OfferShell shell() {
        return OfferShell{
            .raise_main_window = [this] { calls_ += "raise "; },
            .announce_offer = [this] { calls_ += "announce "; },
            .clock = &clock_,
        };
    }
    // Reads the slot directly under the lock, so unlike pending_id it still sees an offer that
    // pending_import would drop as expired.
    std::optional<std::string> offered_url() {
        auto slot = state_.lock();
        return slot->pending ? std::optional(slot->pending->url) : std::nullopt;
    }
    // The id that the page is told, or nothing.
    std::optional<std::string> pending_id() {
        // pending_import also removes an expired offer, so calling this helper can change the
        // state.
        auto offer = pending_import(state_, clock_);
        return offer ? std::optional(offer->id) : std::nullopt;
    }

    Onboarding state_;
    test_support::FakeClock clock_;
    std::string calls_;
};

// A link refused by validation, here for its fragment, stores nothing and calls no callback, while
// a valid one raises and then announces. The id has 36 characters, the length of a hyphenated
// UUID, the view holds only id and host, and no offer becomes JSON null.
TEST_F(OffersTest, AValidLinkBecomesAnOfferAndRaisesTheWindow) {
    handle_import_link(state_, shell(), "tovrinvpn://import?url=https://example.com/bad#x");
    EXPECT_EQ(calls_, "");
    EXPECT_EQ(pending_id(), std::nullopt);

    handle_import_link(state_, shell(), IMPORT);
    EXPECT_EQ(calls_, "raise announce ");
    const auto offer = pending_import(state_, clock_);
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->id.size(), 36u);
    EXPECT_EQ(json::to_text(pending_import_view(offer)),
              "{\"id\":\"" + offer->id + "\",\"host\":\"example.com\"}");
    EXPECT_EQ(json::to_text(pending_import_view(std::nullopt)), "null");
    EXPECT_EQ(offered_url(), LINK);
}

// The host shown is the one the URL parser finds: lower-cased and without a port. It is not taken
// from the query or from text after a backslash. Percent-encoded non-ASCII labels appear in their
// xn-- form, and a 253-character name, the DNS limit, is still accepted.
TEST_F(OffersTest, TheOfferShowsTheHostTheLinkLeadsTo) {
    // Three labels of 63, one of 57, three dots and ".com" make 189 + 57 + 3 + 4 = 253 characters.
    const std::string long_host = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(57, 'd') + ".com";
    ASSERT_EQ(long_host.size(), 253u);
    struct Case {
        std::string link;
        std::string host;
    };
    const Case cases[] = {
        {"https://Sub.Example.COM:8443/s?t=1", "sub.example.com"},
        // What the download would contact, not what the text seems to say.
        {"https://evil.test/?host=example.com", "evil.test"},
        {"https://evil.test\\@example.com/", "evil.test"},
        // A name in another script is shown in its ASCII form, which cannot pass for another.
        {"https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/sub", "xn--e1afmkfd.xn--p1ai"},
        {"https://ex%D0%B0mple.com/sub", "xn--exmple-4nf.com"},
        {"https://" + long_host + "/sub", long_host},
    };
    for (const Case& c : cases) {
        Onboarding state;
        handle_import_link(state, shell(), "tovrinvpn://import?url=" + c.link);
        const auto offer = pending_import(state, clock_);
        ASSERT_TRUE(offer.has_value()) << c.link;
        EXPECT_EQ(offer->host, c.host) << c.link;
    }

    // A link dropped for a fresh offer does not change the host shown.
    handle_import_link(state_, shell(), IMPORT);
    // The first offer is still fresh, so this link is dropped and the shown host stays that of the
    // first.
    handle_import_link(state_, shell(), "tovrinvpn://import?url=https://evil.test/");
    EXPECT_EQ(pending_import(state_, clock_)->host, "example.com");
}

// Freshness is measured from when the offer was made. At 5 minutes a new link is dropped, yet the
// window is still raised and the page told. At 10 minutes the offer has expired and the new link
// replaces it under a new id.
TEST_F(OffersTest, AFreshOfferStaysAndAnOldOneIsReplaced) {
    handle_import_link(state_, shell(), IMPORT);
    const auto first = pending_id();

    clock_.advance(5min);
    calls_.clear();
    handle_import_link(state_, shell(), "tovrinvpn://import?url=https://example.org/other");
    EXPECT_EQ(calls_, "raise announce ");  // the page is told even though the link was dropped
    EXPECT_EQ(pending_id(), first);
    EXPECT_EQ(offered_url(), LINK);

    clock_.advance(5min);  // ten minutes after the first offer
    handle_import_link(state_, shell(), "tovrinvpn://import?url=https://example.org/other");
    const auto second = pending_id();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second, first);
    EXPECT_EQ(offered_url(), "https://example.org/other");
}

// At 599 999 ms the offer is still pending. At exactly 600 000 ms accept_import refuses with
// OFFER_EXPIRED and never calls the import function.
TEST_F(OffersTest, AnOfferIsFreshForJustUnder600Seconds) {
    handle_import_link(state_, shell(), IMPORT);
    const auto id = *pending_id();
    int imports = 0;
    const auto import = [&](std::string_view url) -> Result<subscription::SubscriptionView> {
        ++imports;
        EXPECT_EQ(url, LINK);
        return configured_view();
    };

    clock_.advance(599'999ms);
    EXPECT_EQ(pending_id(), id);
    clock_.advance(1ms);  // 600 s
    auto late = accept_import(state_, clock_, id, import);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, messages::OFFER_EXPIRED);
    EXPECT_EQ(imports, 0);
    EXPECT_TRUE(offered_url().has_value());  // accept leaves it; the next poll removes it
    EXPECT_EQ(pending_id(), std::nullopt);
    EXPECT_FALSE(offered_url().has_value());
}

// A wrong id is answered as if the offer had expired, and a failed import returns its own error
// while keeping the offer. Only a successful import returns its view and clears the offer.
TEST_F(OffersTest, AcceptImportsAndClearsOnlyOnSuccess) {
    handle_import_link(state_, shell(), IMPORT);
    const auto id = *pending_id();

    auto wrong = accept_import(state_, clock_, id + "x", [](std::string_view) {
        return Result<subscription::SubscriptionView>(subscription::SubscriptionView{});
    });
    EXPECT_EQ(wrong.error().message, messages::OFFER_EXPIRED);

    auto refused = accept_import(state_, clock_, id, [](std::string_view) {
        return Result<subscription::SubscriptionView>(
            fail("Сначала отключите VPN, затем измените подписку или сервер."));
    });
    EXPECT_EQ(refused.error().message,
              "Сначала отключите VPN, затем измените подписку или сервер.");
    EXPECT_EQ(pending_id(), id);  // the user can try again

    auto accepted = accept_import(state_, clock_, id, [](std::string_view) {
        return Result<subscription::SubscriptionView>(configured_view(3));
    });
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->skipped_servers, 3u);
    EXPECT_EQ(pending_id(), std::nullopt);
}

// While the import runs, the accepted offer expires and a new link stores another. After success
// the new offer must remain, so accept_import clears the slot only if it still holds the offer it
// accepted.
TEST_F(OffersTest, AcceptKeepsAnOfferThatReplacedItsOwnMeanwhile) {
    handle_import_link(state_, shell(), IMPORT);
    const auto id = *pending_id();
    auto accepted = accept_import(state_, clock_, id, [&](std::string_view) {
        // While the import runs, the offer expires and a new link replaces it.
        clock_.advance(11min);
        handle_import_link(state_, shell(), "tovrinvpn://import?url=https://example.org/new");
        return Result<subscription::SubscriptionView>(subscription::SubscriptionView{});
    });
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(offered_url(), "https://example.org/new");
}

// An id that does not match leaves the offer in place; only the exact id clears it.
TEST_F(OffersTest, DismissClearsOnlyTheNamedOffer) {
    handle_import_link(state_, shell(), IMPORT);
    const auto id = *pending_id();
    dismiss_pending_import(state_, "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(pending_id(), id);
    dismiss_pending_import(state_, id);
    EXPECT_EQ(pending_id(), std::nullopt);
}

// With the state's lock poisoned, a link is not stored, yet the window is raised and the page
// told. Accept fails with OFFER_UNREADABLE.
TEST_F(OffersTest, APoisonedLockStoresNothingButStillTellsThePage) {
    state_.poison();
    handle_import_link(state_, shell(), IMPORT);
    EXPECT_EQ(calls_, "raise announce ");
    EXPECT_EQ(pending_id(), std::nullopt);
    auto accepted = accept_import(state_, clock_, "x", [](std::string_view) {
        return Result<subscription::SubscriptionView>(subscription::SubscriptionView{});
    });
    EXPECT_EQ(accepted.error().message, messages::OFFER_UNREADABLE);
    dismiss_pending_import(state_, "x");  // does nothing, does not hang
}

// An offer stored before poisoning stays exactly as it was. pending_import reports nothing and
// leaves it, and dismiss and accept do not touch it. Even after it would have expired, neither a
// read nor a new link removes or replaces it, as the final direct lock shows.
TEST_F(OffersTest, UnderAPoisonedLockAPendingOfferIsNeitherUsedNorRemoved) {
    handle_import_link(state_, shell(), IMPORT);
    const auto id = pending_import(state_, clock_)->id;
    state_.poison();

    EXPECT_EQ(pending_import(state_, clock_), std::nullopt);
    dismiss_pending_import(state_, id);
    bool imported = false;
    auto accepted = accept_import(state_, clock_, id, [&](std::string_view) {
        imported = true;
        return Result<subscription::SubscriptionView>(configured_view());
    });
    EXPECT_EQ(accepted.error().message, messages::OFFER_UNREADABLE);
    EXPECT_FALSE(imported);
    clock_.advance(11min);  // expired: only a reader that trusts the slot would remove it
    EXPECT_EQ(pending_import(state_, clock_), std::nullopt);
    handle_import_link(state_, shell(), "tovrinvpn://import?url=https://example.org/other");

    auto slot = state_.lock();
    ASSERT_TRUE(slot->pending.has_value());
    EXPECT_EQ(slot->pending->id, id);
    EXPECT_EQ(slot->pending->url, LINK);
}

// Page names are matched exactly, so only lower-case buy and account open anything. When the
// opener fails, it has still been handed the URL, and the message names the site's host without
// scheme or port. Cases without a site use the configured default.
TEST(SubscriptionPages, OpensTheServicePages) {
    struct Case {
        std::string page;
        bool opener_works;
        std::optional<std::string> opened;
        std::string message;
        std::optional<std::string> site = std::nullopt;  // the configuration's without one
    };
    const Case cases[] = {
        {"buy", true, "https://tovrinvpn.com/buy", ""},
        {"account", true, "https://tovrinvpn.com/account", ""},
        {"Buy", true, std::nullopt, "Неизвестная страница"},
        {"", true, std::nullopt, "Неизвестная страница"},
        {"buy", false, "https://tovrinvpn.com/buy",
         "Не удалось открыть браузер. Откройте tovrinvpn.com вручную."},
        // Another site (a test build's): its pages, and its host in the failure.
        {"account", true, "http://127.0.0.1:8080/account", "", "http://127.0.0.1:8080"},
        {"buy", false, "http://127.0.0.1:8080/buy",
         "Не удалось открыть браузер. Откройте 127.0.0.1 вручную.", "http://127.0.0.1:8080"},
    };
    for (const Case& c : cases) {
        std::optional<std::string> opened;
        const auto open = [&](std::string_view url) -> Result<> {
            opened = std::string(url);
            if (!c.opener_works)
                return fail("no browser");
            return {};
        };
        // Only cases with a site pass the third argument, so the others exercise the default.
        auto result = c.site ? open_subscription_page(c.page, open, *c.site)
                             : open_subscription_page(c.page, open);
        EXPECT_EQ(opened, c.opened) << c.page;
        EXPECT_EQ(result ? "" : result.error().message, c.message) << c.page;
    }
}

}  // namespace
}  // namespace tovrin::onboarding
