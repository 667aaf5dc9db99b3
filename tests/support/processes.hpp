#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "platform/platform.hpp"

namespace tovrin::test_support {

// The id of a process that has run and ended (and been collected).
std::uint32_t ended_process_id();

// Makes `command` (its standard streams kept) a child that ends only a while after its input has
// closed: it reads its input to the end and writes "eof" to `marker` ("no-eof" when it gave up
// after 10 s), then waits `linger` and adds "ended". So "eof\nended\n" says that its input was
// closed and that it was left to end by itself.
void linger_after_input(platform::Command& command, const std::filesystem::path& marker,
                        std::chrono::seconds linger);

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
