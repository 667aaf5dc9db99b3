#include "controller/health_watchdog.hpp"

#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "controller/windows/connectivity_probe.hpp"
#include "platform/platform.hpp"

namespace tovrin::controller {

namespace {

// The probe's outcome on the blocking pool: true when it gave a status, false when it gave an
// error or did not complete.
bool probe_on_pool(const ConnectionContext& context) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto done = promise->get_future();
    try {
        context.run_blocking([promise, context] {
            try {
                promise->set_value(run_connectivity_probe(context).has_value());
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

void run_watchdog_cycle(const ConnectionContext& context) {
    context.clock->sleep(context.probe_timings.watchdog_interval);
    if (!probe_on_pool(context)) {
        record_health_event(context, "watchdog-error");
    }
}

void run_health_watchdog(const ConnectionContext& context) {
    for (;;) {
        run_watchdog_cycle(context);
    }
}

void spawn_health_watchdog(ConnectionContext context) {
    try {
        std::thread([context = std::move(context)] {
            platform::set_current_thread_name(WATCHDOG_THREAD_NAME);
            run_health_watchdog(context);
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the program runs without a watchdog.
    }
}

}  // namespace tovrin::controller
