#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tovrin::updates {

// The update state the page polls.
struct UpdateStatus {
    bool enabled = false;
    std::string phase = "idle";
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;
};

// The managed state of application updates.
struct Updates {
    std::mutex state_mutex;  // guards `status`
    UpdateStatus status;
    // Taken by try-lock by the check, the download and the install; one at a time.
    std::atomic<bool> operation_busy{false};
};

// A fresh state: disabled, phase "idle", nothing received, nothing pending.
std::shared_ptr<Updates> new_updates();

}  // namespace tovrin::updates
