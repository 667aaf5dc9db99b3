#pragma once

#include <chrono>

// The node checks' waiting limits and poll intervals. The defaults are the values the product
// runs with; tests shorten them.
namespace tovrin::node_checks {

using namespace std::chrono_literals;

// The check of one server, on the desktop side.
struct NodeCheckTimings {
    // The whole check, from the moment it is recorded as checking.
    std::chrono::milliseconds check_limit = 9s;
    // The wait for the probe core's port: one connection attempt at a time with its own limit,
    // a pause after each refused one, and the time after which the wait gives up.
    std::chrono::milliseconds connect_attempt = 30ms;
    std::chrono::milliseconds port_wait_pause = 40ms;
    std::chrono::milliseconds port_wait_limit = 2s;
    // Each connectivity request through the probe core.
    std::chrono::milliseconds request_connect_timeout = 4s;
    std::chrono::milliseconds request_timeout = 6s;
};

// The probe process (node-probe mode).
struct ProbeHelperTimings {
    // The wait for the profile line on standard input.
    std::chrono::milliseconds profile_wait = 2s;
    // How long the core may run after it received its profile.
    std::chrono::milliseconds core_limit = 12s;
    // How often the core and the input are looked at.
    std::chrono::milliseconds core_poll = 30ms;
};

}  // namespace tovrin::node_checks
