/*
 * A try-only lock over one shared atomic flag: try_lock swaps it from false to true and returns a
 * guard sharing the flag, and the guard's release stores false once.
 */
#include "controller/status_poll/status_poll_lock.hpp"

namespace tovrin::controller {

StatusPollLock::Guard& StatusPollLock::Guard::operator=(Guard&& other) noexcept {
    // On self-move nothing changes. Otherwise the guard's own share is released first, then it
    // takes the other's, which leaves the other empty so that its release does nothing.
    if (this != &other) {
        release();
        held_ = std::move(other.held_);
    }
    return *this;
}

void StatusPollLock::Guard::release() {
    if (held_) {
        held_->store(false, std::memory_order_release);
        // Resetting the pointer makes a second release, or the destructor after an explicit
        // release, do nothing.
        held_.reset();
    }
}

std::optional<StatusPollLock::Guard> StatusPollLock::try_lock() {
    bool expected = false;
    if (!held_->compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return std::nullopt;
    }
    return Guard(held_);
}

StatusPollLock& STATUS_POLL_LOCK =
    *new StatusPollLock();  // never destroyed, like its guards' tasks

}  // namespace tovrin::controller
