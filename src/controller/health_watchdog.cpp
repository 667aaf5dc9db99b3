#include "controller/health_watchdog.hpp"

#include <future>
#include <memory>

#include "controller/windows/connectivity_probe.hpp"
#include "platform/platform.hpp"

namespace tovrin::controller {

namespace {

// The probe's outcome on the blocking pool: true when it gave a status, false when it gave an
// error or did not complete.
bool probe_on_pool(const ConnectionDependencies& deps) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto done = promise->get_future();
    try {
        // Only the task holds the promise: a runner that drops it unrun breaks it, and the cycle
        // counts a failed probe instead of waiting for ever.
        deps.run_blocking([promise = std::move(promise), deps] {
            try {
                promise->set_value(run_connectivity_probe(deps).has_value());
            } catch (...) {
                promise->set_value(false);
            }
        });
        return done.get();
    } catch (...) {
        return false;
    }
}

}  // namespace

void run_watchdog_cycle(const ConnectionDependencies& deps) {
    deps.clock->sleep(deps.probe_timings.watchdog_interval);
    if (!probe_on_pool(deps)) {
        record_health_event(deps, "watchdog-error");
    }
}

void run_health_watchdog(const ConnectionDependencies& deps) {
    for (;;) {
        run_watchdog_cycle(deps);
    }
}

void spawn_health_watchdog(ConnectionDependencies deps) {
    // Without a thread the program runs without a watchdog.
    (void)platform::start_detached_thread([deps = std::move(deps)] {
        platform::set_current_thread_name(WATCHDOG_THREAD_NAME);
        run_health_watchdog(deps);
    });
}

}  // namespace tovrin::controller
