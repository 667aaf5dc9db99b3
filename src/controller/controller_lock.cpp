/*
 * Grants CONTROLLER_LOCK by ticket. lock() takes the next number and sleeps on the condition
 * variable until serving_ reaches it. A guard's release calls unlock, which advances serving_ and
 * wakes all waiters. Moving a guard hands its single release on.
 */
#include "controller/controller_lock.hpp"

#include <utility>

namespace tovrin::controller {

TicketLock::Guard::Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

TicketLock::Guard& TicketLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // Releasing first gives up any turn this guard already held, so assigning over it cannot
        // keep the lock held for ever.
        release();
        lock_ = std::exchange(other.lock_, nullptr);
    }
    return *this;
}

void TicketLock::Guard::release() {
    if (lock_ != nullptr) {
        std::exchange(lock_, nullptr)->unlock();
    }
}

TicketLock::Guard TicketLock::lock() {
    std::unique_lock held(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(held, [&] { return serving_ == ticket; });
    return Guard(this);
}

// Example: next_ticket_ 5 and serving_ 2 means ticket 2 holds and tickets 3 and 4 wait, giving 2;
// equal counters mean nobody holds, giving 0.
std::uint64_t TicketLock::waiting() const {
    std::lock_guard held(mutex_);
    // The holder took the ticket being served; everyone after it waits.
    return next_ticket_ - serving_ - (next_ticket_ > serving_ ? 1 : 0);
}

void TicketLock::unlock() {
    {
        std::lock_guard held(mutex_);
        ++serving_;
    }
    // Every waiter is woken because each checks its own ticket, and only the one equal to serving_
    // goes on.
    turn_.notify_all();
}

TicketLock& CONTROLLER_LOCK = *new TicketLock();  // never destroyed: tasks may hold it until _exit

ControllerGuard lock_controller() {
    return CONTROLLER_LOCK.lock();
}

}  // namespace tovrin::controller
