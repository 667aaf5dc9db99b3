#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace tovrin::test_support {

// The id of a process that has run and ended (and been collected).
std::uint32_t ended_process_id();

// Polls `done` every 10 ms until it holds or `limit` has passed; its last answer.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tovrin::test_support
