#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace tovrin::controller {

// The single-flight lock of the page's status query. It is only ever tried, never waited for;
// its guard owns a share of the lock, so it can be moved into the task that runs the query and
// released there, on any thread.
class StatusPollLock {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        void release();

      private:
        friend class StatusPollLock;
        explicit Guard(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) {}
        std::shared_ptr<std::atomic<bool>> held_;
    };

    // The guard, or nothing at once when the lock is held.
    std::optional<Guard> try_lock();

  private:
    std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(false);
};

extern StatusPollLock& STATUS_POLL_LOCK;

}  // namespace tovrin::controller
