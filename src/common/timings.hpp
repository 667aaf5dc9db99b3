#pragma once

#include <chrono>
#include <cstdint>

// The product's waiting limits and poll intervals. Components take these records, so tests can
// shorten them; the defaults are the values the product runs with.
namespace tovrin::timings {

using namespace std::chrono_literals;

// The client of the system controller: its launch and its request exchange.
struct Controller {
    // Readiness wait after the elevated launch: attempts, and the sleep after each one.
    std::uint32_t readiness_attempts = 600;
    std::chrono::milliseconds readiness_interval = 50ms;
    // A whole request exchange, waiting for the request lock included.
    std::chrono::milliseconds request_deadline = 15s;
    std::chrono::milliseconds request_lock_retry = 10ms;
    // Polls while the previous request file is still waiting to be taken.
    std::chrono::milliseconds request_file_poll = 20ms;
    std::chrono::milliseconds reply_poll = 50ms;
    // After "start": how long the XHTTP bridge's port may stay without a listener before the
    // tunnel counts as not started, and the polls meanwhile.
    std::chrono::milliseconds bridge_listener_wait = 2s;
    std::chrono::milliseconds bridge_listener_poll = 50ms;
};

// The connectivity probe through the tunnel and the watchdog that runs it.
struct Connectivity {
    std::chrono::milliseconds connect_timeout = 4s;
    std::chrono::milliseconds request_timeout = 6s;  // one request, whole
    // The watchdog's sleep before each probe.
    std::chrono::milliseconds watchdog_interval = 20s;
};

}  // namespace tovrin::timings
