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
    // Confirming the tunnel down before an update is installed: the limit after the stop, and
    // the pause between attempts.
    std::chrono::milliseconds update_stop_deadline = 6s;
    std::chrono::milliseconds update_stop_pause = 200ms;
};

// The connectivity probe through the tunnel and the watchdog that runs it.
struct Connectivity {
    std::chrono::milliseconds connect_timeout = 4s;
    std::chrono::milliseconds request_timeout = 6s;  // one request, whole
    // The watchdog's sleep before each probe.
    std::chrono::milliseconds watchdog_interval = 20s;
};

// The update channel: the manifest request of each endpoint and the package download.
struct Updates {
    std::chrono::milliseconds manifest_timeout = 15s;
    std::chrono::milliseconds manifest_connect_timeout = 5s;
    std::chrono::milliseconds download_connect_timeout = 8s;
    std::chrono::milliseconds download_total_timeout = 300s;  // the whole request, body included
};

}  // namespace tovrin::timings
