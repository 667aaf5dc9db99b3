#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace tovrin::onboarding {

// A subscription link offered from the browser, waiting for the user's answer.
struct PendingImport {
    std::string id;   // a random version-4 UUID
    std::string url;  // the subscription link
    std::chrono::steady_clock::time_point created;
};

// The managed state of import offers: a lock around the one pending offer. Created empty at
// start-up and never replaced.
struct Onboarding {
    std::mutex lock;
    std::optional<PendingImport> pending;
};

}  // namespace tovrin::onboarding
