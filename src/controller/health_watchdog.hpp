#pragma once

#include <cstdint>

#include "controller/dependencies.hpp"

// The connection health watchdog: a thread of its own that probes the internet through the
// tunnel every 20 seconds for the whole life of the process.
namespace tovrin::controller {

inline constexpr std::string_view WATCHDOG_THREAD_NAME = "tovrin-vpn-health";

// One cycle: sleeps the watchdog interval, then runs run_connectivity_probe on the blocking pool
// and waits for it; a probe that returns an error (or does not complete) logs "watchdog-error"
// without its text. The status a probe returns is dropped.
void run_watchdog_cycle(const ConnectionDependencies& deps);

// Cycles for ever: the first probe one interval after the start, each next one an interval
// after the previous one ended.
[[noreturn]] void run_health_watchdog(const ConnectionDependencies& deps);

// Starts the watchdog thread, named tovrin-vpn-health, detached; a thread that cannot be started
// is not reported and the program runs without a watchdog.
void spawn_health_watchdog(ConnectionDependencies deps);

}  // namespace tovrin::controller
