#pragma once

// Process entry, start-up and exit of the desktop application.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/instrumentation.hpp"
#include "app/services.hpp"
#include "shell/app_handle.hpp"
#include "shell/gtk/application.hpp"

namespace tovrin::app {

// The desktop module's work (the executable's entry has already ruled out node-probe mode): the
// desktop application with the program's own command bodies. Returning means exit status 0.
void desktop_main(const Instrumentation& instrumentation = {});

// The desktop application: wires the shell together, builds the context on an 8 MiB thread,
// builds the application (a second launch ends there) and runs the event loop until the window
// closes. Start-up failures end the process with status 101 and a message on the error stream.
void run(Services& services, const Instrumentation& instrumentation = {});

// The registrations start-up makes, in order, on a fresh builder.
void register_all(shell::gtk::AppBuilder& builder, Services& services);

// Builds the application context on the start-up thread, then the application. Null when a later
// launch handed its arguments over; a failure ends the process with status 101 and a message on
// the error stream.
std::unique_ptr<shell::gtk::App> build_application(shell::gtk::AppBuilder& builder);

// The set-up hook: every launch argument after the program path goes to handle_import_link, in
// order; then the watchdog starts.
Result<> on_setup(const shell::AppHandle& app);

// A later launch's argument list (program path first) and working directory; the directory is
// not used.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_directory);

// The run-event callback: at the exit event the probe helpers are stopped, waiting at most
// EXIT_PROBE_WAIT; every other event is ignored.
void on_app_event(const shell::AppHandle& app, shell::gtk::RunEvent event);

inline constexpr std::chrono::seconds EXIT_PROBE_WAIT{5};
inline constexpr std::size_t STARTUP_STACK_BYTES = std::size_t{8} * 1024 * 1024;

}  // namespace tovrin::app
