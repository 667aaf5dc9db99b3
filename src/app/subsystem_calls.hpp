#pragma once

// The calls that start-up and exit make into the subsystems. Each is a seam: wiring a subsystem
// replaces the body in subsystem_calls.cpp with a call of its own function; the callers in
// startup.cpp do not change.

#include <string>

#include "shell/app_handle.hpp"

namespace tovrin::app {

// One launch argument (after the program path), from the first launch or a second one. Ignores
// anything that is not an import link; for a valid one it records the offer, brings window
// "main" forward and emits "subscription-import-offered". Runs on the main thread.
void handle_import_link(const shell::AppHandle& app, const std::string& argument);

// Starts the connection health watchdog thread and returns at once; a thread that cannot be
// started is not reported.
void spawn_health_watchdog(const shell::AppHandle& app);

// At exit: sets the node-check cancel flag and stops every running probe helper.
void cancel_all_probes();

}  // namespace tovrin::app
