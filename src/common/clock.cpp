#include "common/clock.hpp"

#include <thread>

namespace tovrin {

std::chrono::steady_clock::time_point Clock::now() const {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point Clock::system_now() const {
    return std::chrono::system_clock::now();
}

void Clock::sleep(std::chrono::nanoseconds duration) const {
    std::this_thread::sleep_for(duration);
}

const Clock& Clock::system() {
    static const Clock* clock = new Clock();  // never destroyed: threads may use it until _exit
    return *clock;
}

}  // namespace tovrin
