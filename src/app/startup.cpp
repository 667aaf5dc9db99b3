/*
 * Starts the desktop application and handles its launch and exit. run installs the instrumentation
 * and registers plugins, managed state, the set-up hook and the command handler on a builder. It
 * then builds the application context on a separate thread with an STARTUP_STACK_BYTES stack,
 * builds the application, and runs the event loop with on_app_event. Launch arguments reach
 * handle_import_link through on_setup for the first launch and through on_second_instance for
 * later ones. Start-up failures print to the error stream and end the process with status 101,
 * while a failed run ends it with status 1.
 */
#include "app/startup.hpp"

#include <cstdio>
#include <future>

#include "app/command_table.hpp"
#include "app/subsystem_calls.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "onboarding/onboarding.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/packed_assets.hpp"
#include "updates/updates.hpp"

namespace tovrin::app {

namespace {

// Appends a newline to the message and writes it to stderr, then ends the process with status 101,
// so callers never continue past it.
[[noreturn]] void fail_start(const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    platform::end_process(101);
}

// Hands each argument after the program path to the import-link handler, in order. Arguments
// that are not valid UTF-8 text are skipped; the others keep their order.
void hand_over_arguments(const shell::AppHandle& app, const std::vector<std::string>& arguments) {
    shell::Observer* observer = app.observer();
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        // Index 0 is the program path, so handing over starts at 1. An invalid argument is
        // reported to the observer without its text, then skipped.
        if (!text::is_valid_utf8(arguments[i])) {
            if (observer != nullptr) {
                observer->launch_argument_skipped();
            }
            continue;
        }
        if (observer != nullptr) {
            observer->launch_argument(arguments[i]);
        }
        handle_import_link(app, arguments[i]);
    }
}

}  // namespace

void desktop_main(const Instrumentation& instrumentation) {
    // Allocated once and never freed, so the Services that the command handler captures by
    // reference stay valid for the rest of the process.
    static Services* services = new Services;
    run(*services, instrumentation);
}

void register_all(shell::gtk::AppBuilder& builder, Services& services) {
    // The single-instance plugin is given on_second_instance, which is how a later launch's
    // arguments reach this process.
    builder.plugin(shell::gtk::single_instance_plugin(on_second_instance))
        .plugin(shell::gtk::updater_plugin())
        .plugin(shell::gtk::opener_plugin(instrumentation().url_opener))
        .manage(updates::new_updates())
        .manage(std::make_shared<onboarding::Onboarding>())
        .setup(on_setup)
        .invoke_handler([&services](const shell::AppHandle& app, shell::Invocation& invocation) {
            return dispatch_command(app, services, invocation);
        });
}

std::unique_ptr<shell::gtk::App> build_application(shell::gtk::AppBuilder& builder) {
    shell::EmbeddedAssets assets = shell::packed_page_assets();
    // Starts out as a failure, so if the thread body never assigns it, the check below ends
    // start-up instead of building from an empty context.
    Result<shell::AppContext> context = fail("the application context was not built");
    auto thread = platform::run_on_new_thread(STARTUP_STACK_BYTES, "tovrin-context",
                                              [&] { context = shell::build_app_context(assets); });
    if (!thread) {
        fail_start("could not create the 8 MiB start-up thread: " + thread.error().message);
    }
    if (!context) {
        fail_start("building the application context failed: " + context.error().message);
    }
    // The context is moved into the builder. A null built->app is returned as it is, and run
    // treats it as a launch handed over to the running instance.
    auto built = builder.build(*std::move(context));
    if (!built) {
        fail_start("error while building Tovrin VPN: " + built.error().message);
    }
    return std::move(built->app);
}

void run(Services& services, const Instrumentation& instrumentation) {
    install_instrumentation(instrumentation);
    shell::gtk::AppBuilder builder;
    register_all(builder, services);
    if (instrumentation.observer != nullptr) {
        builder.observe(*instrumentation.observer);
    }
    if (instrumentation.window_observer != nullptr) {
        builder.observe_windows(*instrumentation.window_observer);
    }
    auto app = build_application(builder);
    if (!app) {
        return;  // handed over to the running instance
    }
    // Runs until the application exits. A failure here ends the process with status 1, not the 101
    // used for start-up failures.
    auto ran = app->run(on_app_event);
    if (!ran) {
        std::fputs(("the application set-up failed: " + ran.error().message + "\n").c_str(),
                   stderr);
        platform::end_process(1);
    }
}

Result<> on_setup(const shell::AppHandle& app) {
    // The launch arguments are handed over before the watchdog starts.
    hand_over_arguments(app, platform::command_line());
    spawn_health_watchdog(app);
    return {};
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string&) {
    if (shell::Observer* observer = app.observer()) {
        observer->second_launch(arguments);
    }
    // The observer hears about every later launch, even one with no arguments. A list of one entry
    // holds only the program path, so there is nothing to hand over.
    if (arguments.size() < 2) {
        return;
    }
    hand_over_arguments(app, arguments);
}

void on_app_event(const shell::AppHandle& app, shell::gtk::RunEvent event) {
    if (event != shell::gtk::RunEvent::exit) {
        return;
    }
    // Bounded: a helper that never ends must not keep this windowless process alive.
    auto stopped = runtime::spawn_blocking([] { cancel_all_probes(); });
    // Returns after at most EXIT_PROBE_WAIT (5 s), and the observer is told whether
    // cancel_all_probes finished within that time.
    const bool in_time = stopped.wait_for(EXIT_PROBE_WAIT) == std::future_status::ready;
    if (shell::Observer* observer = app.observer()) {
        observer->probes_stopped(in_time);
    }
}

}  // namespace tovrin::app
