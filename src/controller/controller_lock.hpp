#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovrin::controller {

// A lock handed out strictly in the order it was asked for. Its guard may be released on any
// thread, so an operation can hand it on to a task that finishes elsewhere.
class TicketLock {
  public:
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool holds() const { return lock_ != nullptr; }
        // Lets the next waiter in; nothing when already released.
        void release();

      private:
        friend class TicketLock;
        explicit Guard(TicketLock* lock) : lock_(lock) {}
        TicketLock* lock_ = nullptr;
    };

    // Waits, without a limit, until every earlier caller has had and released the lock.
    Guard lock();

    // How many callers wait for the lock now.
    std::uint64_t waiting() const;

  private:
    void unlock();

    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
};

// The one lock that keeps the operations that change the tunnel, or what it is built from, one
// at a time: connect, disconnect, update install, server selection, subscription download and
// node checks.
extern TicketLock& CONTROLLER_LOCK;

using ControllerGuard = TicketLock::Guard;

// Waits for CONTROLLER_LOCK, first come first served, and gives its guard. Never fails.
ControllerGuard lock_controller();

}  // namespace tovrin::controller
