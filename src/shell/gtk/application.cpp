/*
 * Builds the GTK application and runs its event loop. AppBuilder records plugins, state, the
 * set-up hook and the command handler. build then initialises the plugins in order, draws the
 * launch key and opens GTK. App hands those parts to Impl, which the shared state uses as its Host
 * while the loop runs. The loop's first high-priority idle call opens the configured windows and
 * runs the set-up hook; a failure there, or the last open window's destruction, quits the loop.
 * After a clean loop, the plugins are released in reverse order and the exit event is reported.
 */
#include "shell/gtk/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <ranges>
#include <utility>

#include "shell/gtk/page_window.hpp"

namespace tovrin::shell::gtk {

// Impl's address is given to GLib sources as user data, so it must stay in place for the whole
// loop; App's unique_ptr keeps it there.
struct App::Impl final : Host {
    std::shared_ptr<AppShared> shared;
    std::vector<std::unique_ptr<Plugin>> plugins;
    // release_plugins can be reached through AppShared's hook as well as at the end of run, and
    // this flag makes the plugins shut down only once.
    bool plugins_released = false;
    SetupHook setup;
    CommandHandler commands;
    std::string launch_key;
    WindowObserver* window_observer = nullptr;
    RunEventHandler on_event;

    std::vector<std::unique_ptr<PageWindow>> windows;
    std::optional<Error> failure;

    // The plugins give up what they hold, in reverse order of registration; once.
    void release_plugins() {
        if (plugins_released) {
            return;
        }
        plugins_released = true;
        for (auto& plugin : std::views::reverse(plugins)) {
            plugin->shutdown();
        }
    }

    AppHandle handle() const { return AppHandle(shared); }

    // --- Host

    void raise_window(std::string_view label) override {
        // Every window with a matching label is raised. An unknown label does nothing.
        for (const auto& window : windows) {
            if (window->label() == label) {
                window->raise();
            }
        }
    }

    // Each window in the list gets the event, whatever its label.
    void emit(std::string_view event, const json::Value& payload) override {
        for (const auto& window : windows) {
            window->emit(event, payload);
        }
    }

    // --- Start and end

    // The loop's first event: the windows marked for creation at start, then the set-up hook.
    void ready() {
        for (const WindowConfig& config : shared->context.config.windows) {
            if (!config.create) {
                continue;
            }
            auto window = PageWindow::open(config, window_needs());
            // The first window that cannot be created quits the loop with a failure. Windows
            // already opened stay in the list, and the set-up hook does not run.
            if (!window) {
                fail_setup(
                    with_cause("cannot create window " + config.label, window.error().message));
                return;
            }
            windows.push_back(*std::move(window));
        }
        if (Observer* observer = shared->observer) {
            observer->setup_started();
        }
        // The hook runs after the windows exist. Its failure quits the loop and becomes run's
        // error.
        if (setup) {
            if (auto done = setup(handle()); !done) {
                fail_setup(done.error().message);
            }
        }
    }

    // The command callback makes a fresh handle on each call. With no command handler, it returns
    // false, so every program command is rejected as not found.
    PageWindow::Needs window_needs() {
        return PageWindow::Needs{
            handle(), launch_key,
            [this](Invocation& invocation) { return commands && commands(handle(), invocation); },
            window_observer, [this] { window_destroyed(); }};
    }

    // gtk_main_quit only asks the loop to stop; run reads failure once gtk_main returns.
    void fail_setup(std::string message) {
        failure = Error{std::move(message)};
        gtk_main_quit();
    }

    void close_all() {
        for (const auto& window : windows) {
            window->close();
        }
    }

    // Windows stay in the list after closing, so the test is whether none is still open rather
    // than whether the list is empty. exit_requested is reported before the loop is asked to quit.
    void window_destroyed() {
        const bool last = std::none_of(windows.begin(), windows.end(),
                                       [](const auto& window) { return window->is_open(); });
        if (last) {
            on_event(handle(), RunEvent::exit_requested);
            gtk_main_quit();
        }
    }
};

// --- AppBuilder

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    registrations_.push_back("plugin " + std::string(plugin->name()));
    plugins_.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    registrations_.push_back("setup");
    setup_ = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    registrations_.push_back("commands");
    commands_ = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::observe(Observer& observer) {
    observer_ = &observer;
    return *this;
}

AppBuilder& AppBuilder::observe_windows(WindowObserver& observer) {
    window_observer_ = &observer;
    return *this;
}

AppBuilder& AppBuilder::random_source(bridge::RandomSource random) {
    random_ = std::move(random);
    return *this;
}

Result<AppBuilder::Built> AppBuilder::build(AppContext context) {
    // The main queue lives as long as the process: workers may post to it until the end.
    static runtime::MainQueue* main_queue = new runtime::MainQueue;
    main_queue->adopt_current_thread();
    AppPaths paths(context.config.identifier);
    auto shared = std::make_shared<AppShared>(std::move(context), std::move(paths),
                                              std::move(states_), *main_queue, nullptr, observer_);
    AppHandle handle(shared);
    // Plugins start in registration order, and the first failure stops the build, so later plugins
    // are never initialised. A plugin answering false ends the build without an error, before any
    // key or display.
    for (const auto& plugin : plugins_) {
        auto ready = plugin->init(handle);
        if (!ready) {
            return fail(with_cause("the " + std::string(plugin->name()) + " plugin failed",
                                   ready.error().message));
        }
        if (!*ready) {
            if (observer_ != nullptr) {
                observer_->handed_over();
            }
            return Built{};
        }
    }
    // Without its key the shell could not tell the embedded page's calls from others: no key, no
    // start.
    auto key = bridge::make_launch_key(random_);
    if (!key) {
        return std::unexpected(key.error());
    }
    paint_pages_on_the_cpu();
    // Never hand GTK the command line: it would take options such as --display out of it.
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail("cannot open the display");
    }
    return Built{
        std::make_unique<App>(App::Parts{shared, std::move(plugins_), std::move(setup_),
                                         std::move(commands_), *std::move(key), window_observer_})};
}

// --- App

App::App(Parts parts) : shared_(parts.shared), impl_(std::make_unique<Impl>()) {
    impl_->shared = std::move(parts.shared);
    impl_->plugins = std::move(parts.plugins);
    impl_->setup = std::move(parts.setup);
    impl_->commands = std::move(parts.commands);
    impl_->launch_key = std::move(parts.launch_key);
    impl_->window_observer = parts.window_observer;
    // The hook holds a raw Impl pointer, so the destructor clears it again before Impl is
    // destroyed.
    shared_->release_plugins = [impl = impl_.get()] { impl->release_plugins(); };
}

App::~App() {
    shared_->release_plugins = nullptr;
}

Result<> App::run(RunEventHandler on_event) {
    Impl& impl = *impl_;
    impl.on_event = std::move(on_event);
    shared_->host = &impl;
    // Work posted to the main queue wakes the loop through a one-shot idle source that drains the
    // queue.
    shared_->main.set_waker([queue = &shared_->main] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                static_cast<runtime::MainQueue*>(data)->drain();
                return G_SOURCE_REMOVE;
            },
            queue, nullptr);
    });
    // Ending signals take the path of closing the window, so the exit clean-up runs.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // Each of these signals closes every window and keeps its source, so a repeated signal
        // closes again. The exit then runs through window_destroyed, as a user close would.
        g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->close_all();
                return G_SOURCE_CONTINUE;
            },
            &impl);
    }
    // High priority makes ready one of the first things the loop does once gtk_main starts.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->ready();
            return G_SOURCE_REMOVE;
        },
        &impl, nullptr);

    gtk_main();

    // The host pointer is cleared first, so nothing reaches Impl as the host after the loop.
    shared_->host = nullptr;
    if (impl.failure) {
        return std::unexpected(*impl.failure);
    }
    // Plugins are released before the observer's exiting and the exit event, so the exit handler
    // runs after every plugin's shutdown.
    impl.release_plugins();
    if (Observer* observer = shared_->observer) {
        observer->exiting();
    }
    impl.on_event(handle(), RunEvent::exit);
    return {};
}

}  // namespace tovrin::shell::gtk
