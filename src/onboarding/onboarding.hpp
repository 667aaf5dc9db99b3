#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/poisonable.hpp"

namespace tovrin::onboarding {

// A subscription link offered from the browser, waiting for the user's answer.
struct PendingImport {
    std::string id;   // a random version-4 UUID, lower-case hyphenated
    std::string url;  // the subscription link as the import link carried it
    // The subscription link's host as the URL parser reads it (ASCII; punycode for an
    // internationalised name): where an accepted offer leads, shown to the user.
    std::string host;
    std::chrono::steady_clock::time_point created;
};

struct OfferSlot {
    std::optional<PendingImport> pending;  // at most one offer at a time
};

// The managed state of import offers: a lock around the one pending offer. Created empty at
// start-up and never replaced.
class Onboarding : public Poisonable<OfferSlot> {};

}  // namespace tovrin::onboarding
