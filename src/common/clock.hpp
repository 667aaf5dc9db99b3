#pragma once

#include <chrono>

namespace tovrin {

// The clocks and the sleep that waiting loops use. Tests hand in a clock whose sleep moves time
// on at once, so loops with long limits run instantly and exactly.
class Clock {
  public:
    virtual ~Clock() = default;

    // Monotonic time, for deadlines and intervals.
    virtual std::chrono::steady_clock::time_point now() const;
    // Wall-clock time, for time stamps; it may lie before 1970.
    virtual std::chrono::system_clock::time_point system_now() const;
    virtual void sleep(std::chrono::nanoseconds duration) const;

    // The system's clocks and a real sleep.
    static const Clock& system();
};

}  // namespace tovrin
