#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace tovrin {

// A value behind a mutex that remembers when a holder was unwound by an exception: from then on
// the value may be half changed, and every later lock reports the lock as poisoned. Users decide
// what to do then; most go on without the value.
template <class T>
class Poisonable {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              exceptions_(other.exceptions_),
              poisoned_at_lock_(other.poisoned_at_lock_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr)
                return;
            if (std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_.store(true);
            }
            owner_->mutex_.unlock();
        }

        // False when the lock is held but poisoned: the value must not be trusted.
        explicit operator bool() const { return !poisoned_at_lock_; }
        T* operator->() const { return &owner_->value_; }
        T& operator*() const { return owner_->value_; }

      private:
        friend class Poisonable;
        explicit Guard(Poisonable& owner)
            : owner_(&owner),
              exceptions_(std::uncaught_exceptions()),
              poisoned_at_lock_(owner.poisoned_.load()) {}

        Poisonable* owner_;
        int exceptions_;
        bool poisoned_at_lock_ = false;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : value_(std::move(value)) {}

    // Waits for the lock.
    Guard lock() {
        mutex_.lock();
        return Guard(*this);
    }

    bool is_poisoned() const { return poisoned_.load(); }
    // Marks the lock poisoned, as a holder's exception would.
    void poison() { poisoned_.store(true); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace tovrin
