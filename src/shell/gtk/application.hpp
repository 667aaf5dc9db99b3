#pragma once

// The desktop shell on GTK 3 and WebKitGTK: the application builder with its plugins, managed
// state, set-up hook and command handler; the event loop with the windows of the configuration.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/runtime.hpp"
#include "shell/app_context.hpp"
#include "shell/app_handle.hpp"
#include "shell/bridge/launch_key.hpp"
#include "shell/gtk/window_observer.hpp"
#include "shell/invocation.hpp"
#include "shell/observer.hpp"

namespace tovrin::shell::gtk {

// A facility set up while the application is built, in the order of registration.
class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Sets the plugin up; it may install what it provides into the application. `false` ends
    // the build without an error: this process has nothing to do (a second launch that handed
    // its arguments over) and ends with exit status 0.
    virtual Result<bool> init(AppHandle& app) = 0;
    // The event loop has finished; the plugin gives up what it holds before the exit event's
    // clean-up runs.
    virtual void shutdown() {}
};

enum class RunEvent {
    exit_requested,  // the last window has gone; nothing in this program prevents the exit
    exit,            // the loop has finished and the process is about to end
};

using SetupHook = std::function<Result<>(const AppHandle&)>;
// Called on the main thread for a call of the program's own commands; false for a name it does
// not know, which the shell then rejects as not found.
using CommandHandler = std::function<bool(const AppHandle&, Invocation&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent)>;

class App;

class AppBuilder {
  public:
    AppBuilder();

    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    template <class T>
    AppBuilder& manage(std::shared_ptr<T> state) {
        states_.manage(std::move(state));
        registrations_.push_back(std::string("state ") + typeid(T).name());
        return *this;
    }
    AppBuilder& setup(SetupHook hook);
    AppBuilder& invoke_handler(CommandHandler handler);

    // Onlookers of the running application (both optional; they must outlive it).
    AppBuilder& observe(Observer& observer);
    AppBuilder& observe_windows(WindowObserver& observer);
    // Where the launch key comes from: the system's random source unless replaced.
    AppBuilder& random_source(bridge::RandomSource random);

    // What was registered, in order ("plugin <name>", "state <type>", "setup", "commands").
    const std::vector<std::string>& registrations() const { return registrations_; }

    struct Built {
        std::unique_ptr<App> app;  // null when a plugin ended the build (exit status 0)
    };
    // Sets up the plugins in registration order, draws the launch key, then sets up GTK. Fails
    // when a plugin cannot be set up, the random source cannot start, or there is no display.
    Result<Built> build(AppContext context);

  private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    StateRegistry states_;
    SetupHook setup_;
    CommandHandler commands_;
    Observer* observer_ = nullptr;
    WindowObserver* window_observer_ = nullptr;
    bridge::RandomSource random_ = bridge::system_random;
    std::vector<std::string> registrations_;
};

class App {
  public:
    struct Parts {
        std::shared_ptr<AppShared> shared;
        std::vector<std::unique_ptr<Plugin>> plugins;
        SetupHook setup;
        CommandHandler commands;
        std::string launch_key;
        WindowObserver* window_observer = nullptr;
    };

    explicit App(Parts parts);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    AppHandle handle() const { return AppHandle(shared_); }

    // Runs the event loop on this (the main) thread until the last window has closed, then
    // gives the plugins' holdings up and reports the exit event. Fails when a window or the
    // set-up hook fails when the loop is ready.
    Result<> run(RunEventHandler on_event);

  private:
    struct Impl;
    std::shared_ptr<AppShared> shared_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovrin::shell::gtk
