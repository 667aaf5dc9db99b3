#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/clock.hpp"

namespace tovrin::test_support {

// A clock that stands still until something sleeps: each sleep moves both clocks on by its
// duration at once, and is counted.
class FakeClock : public Clock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    std::chrono::system_clock::time_point system_now() const override {
        std::lock_guard lock(mutex_);
        return system_;
    }
    void sleep(std::chrono::nanoseconds duration) const override {
        std::lock_guard lock(mutex_);
        steady_ += duration;
        system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
        ++sleeps_;
        slept_ += duration;
    }

    // Moves both clocks on, as time passing without anyone sleeping.
    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        steady_ += duration;
        system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    }
    void set_system_time(std::chrono::system_clock::time_point time) {
        std::lock_guard lock(mutex_);
        system_ = time;
    }
    int sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::chrono::nanoseconds slept() const {
        std::lock_guard lock(mutex_);
        return slept_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
    mutable std::chrono::system_clock::time_point system_{std::chrono::seconds(1700000000)};
    mutable int sleeps_ = 0;
    mutable std::chrono::nanoseconds slept_{0};
};

}  // namespace tovrin::test_support
