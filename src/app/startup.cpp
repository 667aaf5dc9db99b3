#include "app/startup.hpp"

#include <cstdio>
#include <future>

#include "app/app_services.hpp"
#include "app/command_table.hpp"
#include "app/hooks.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "onboarding/onboarding.hpp"
#include "platform/platform.hpp"
#include "shell/gtk/plugins.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/packed_assets.hpp"
#include "shell/test_trace.hpp"
#include "updates/updates.hpp"

namespace tovrin::app {

namespace {

[[noreturn]] void fail_start(const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    platform::end_process(101);
}

// Hands each argument after the program path to the import-link handler, in order. Arguments
// that are not valid UTF-8 text are skipped; the others keep their order.
void hand_over_arguments(const shell::AppHandle& app, const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (!text::is_valid_utf8(arguments[i])) {
            shell::test_trace("skipped argument");
            continue;
        }
        shell::test_trace("import-link " + arguments[i]);
        handle_import_link(app, arguments[i]);
    }
}

}  // namespace

void app_main() {
    // A write to a pipe whose reader has gone is an error to handle, never the end of the program.
    platform::ignore_broken_pipe_signal();
    if (probe_helper_main()) {
        return;
    }
    static AppServices* services = new AppServices;
    run(*services);
}

void register_all(shell::gtk::AppBuilder& builder, Services& services) {
    builder.plugin(shell::gtk::single_instance_plugin(on_second_instance))
        .plugin(shell::gtk::updater_plugin())
        .plugin(shell::gtk::opener_plugin())
        .manage(updates::new_updates())
        .manage(std::make_shared<onboarding::Onboarding>())
        .setup(on_setup)
        .invoke_handler([&services](const shell::AppHandle& app, shell::Invocation& invocation) {
            return dispatch_command(app, services, invocation);
        });
}

void run(Services& services) {
    shell::gtk::AppBuilder builder;
    register_all(builder, services);

    shell::EmbeddedAssets assets = shell::packed_page_assets();
    Result<shell::AppContext> context = fail("the application context was not built");
    auto thread = platform::run_on_new_thread(STARTUP_STACK_BYTES, "tovrin-context",
                                              [&] { context = shell::build_app_context(assets); });
    if (!thread) {
        fail_start("could not create the 8 MiB start-up thread: " + thread.error().message);
    }
    if (!context) {
        fail_start("building the application context failed: " + context.error().message);
    }

    auto built = builder.build(*std::move(context));
    if (!built) {
        fail_start("error while building Tovrin VPN: " + built.error().message);
    }
    if (!built->app) {
        shell::test_trace("handed over to the running instance");
        return;
    }
    auto ran = built->app->run(on_app_event);
    if (!ran) {
        std::fputs(("the application set-up failed: " + ran.error().message + "\n").c_str(),
                   stderr);
        platform::end_process(1);
    }
}

Result<> on_setup(const shell::AppHandle& app) {
    shell::test_trace("setup");
    hand_over_arguments(app, platform::command_line());
    spawn_health_watchdog(app);
    return {};
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string&) {
    shell::test_trace("second-instance " + std::to_string(arguments.size()));
    if (arguments.size() < 2) {
        return;
    }
    hand_over_arguments(app, arguments);
}

void on_app_event(const shell::AppHandle&, shell::gtk::RunEvent event) {
    if (event != shell::gtk::RunEvent::exit) {
        return;
    }
    shell::test_trace("exit");
    // Bounded: a helper that never ends must not keep this windowless process alive.
    auto stopped = runtime::spawn_blocking([] { cancel_all_probes(); });
    if (stopped.wait_for(EXIT_PROBE_WAIT) != std::future_status::ready) {
        shell::test_trace("probe helpers still running at exit");
    }
    shell::test_trace("probes stopped");
}

}  // namespace tovrin::app
