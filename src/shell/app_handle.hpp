#pragma once

// The application handle: what command bodies, start-up callbacks and subsystems reach the running
// application through. Copies are cheap and share one application. Every method may be called
// from any thread; what must happen on the main thread (windows, the web view, events) is
// handed to it through the main queue.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/app_paths.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "shell/app_context.hpp"
#include "shell/managed_state.hpp"
#include "shell/observer.hpp"

namespace tovrin::shell {

// The event loop's side: windows and page events. Called on the main thread only.
class Host {
  public:
    virtual ~Host() = default;
    // Restores the window if minimised, shows it and gives it the focus.
    virtual void raise_window(std::string_view label) = 0;
    // Delivers the event to every page listener of it.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

// Opens an address in the user's default browser. May be called from any thread.
class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    virtual Result<> open_url(std::string_view url) = 0;
};

// What every copy of the handle shares. The shell builds it; what is set after the build (the
// opener, while the plugins are set up, and the host, while the loop runs) is set through the
// non-const paths of the handle and the shell only.
struct AppShared {
    AppShared(AppContext built_context, AppPaths app_paths, StateRegistry managed_states,
              runtime::MainQueue& main_queue, std::shared_ptr<UrlOpener> url_opener,
              Observer* onlooker = nullptr)
        : context(std::move(built_context)),
          paths(std::move(app_paths)),
          states(std::move(managed_states)),
          main(main_queue),
          observer(onlooker),
          opener(std::move(url_opener)) {}

    const AppContext context;
    const AppPaths paths;
    const StateRegistry states;
    runtime::MainQueue& main;
    Observer* const observer;  // null unless an onlooker follows the application

    // Set by the opener plugin while the application is built.
    std::shared_ptr<UrlOpener> opener;

    // Set by the event loop when it starts; touched on the main thread only.
    Host* host = nullptr;
    // Gives up what the plugins hold, once; set while the application exists, touched and run on
    // the main thread only.
    std::function<void()> release_plugins;

    // The labels of the windows that exist now.
    mutable std::mutex windows_mutex;
    std::set<std::string, std::less<>> windows;
};

class WindowRef;

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<AppShared> shared) : shared_(std::move(shared)) {}

    const AppContext& context() const { return shared_->context; }
    const ApplicationConfig& config() const { return shared_->context.config; }
    const AppPaths& paths() const { return shared_->paths; }
    runtime::MainQueue& main_queue() const { return shared_->main; }
    // The onlooker of the application, or null.
    Observer* observer() const { return shared_->observer; }

    // The managed object of type T, or null when none was registered.
    template <class T>
    T* try_state() const {
        return shared_->states.find<T>();
    }
    // The managed object of type T; using one that was never registered is a programming error
    // that ends the process.
    template <class T>
    T& state() const {
        T* object = try_state<T>();
        if (object == nullptr) {
            std::fputs("managed state used before it was registered\n", stderr);
            std::abort();
        }
        return *object;
    }

    // The window with this label, if it exists now.
    std::optional<WindowRef> window(std::string_view label) const;
    // Sends an event to every page listener of it, on the main thread.
    void emit(std::string_view event, json::Value payload) const;
    // Opens an address in the default browser.
    Result<> open_url(std::string_view url) const;

    // Starts the program afresh in this process (the program path only; earlier launch
    // arguments have been handled). It does not spawn a copy and exit: the copy would find the
    // single-instance guard still held and hand over to the dying instance. Returns only on
    // failure.
    Result<> restart() const;

    // Gives up what the plugins hold (the single-instance guard among them), as the shell does
    // once its event loop has finished, for an end of the process that does not pass there (the
    // update install ends the process itself). Runs on the main thread; waits at most `limit`.
    void release_plugins(std::chrono::milliseconds limit) const;

    // Runs `work` on the main thread: at once when called there, else through the main queue.
    void run_on_main(std::function<void()> work) const;

    // What the shell sets up, through a handle of its own.

    // The URL opener, installed by its plugin while the application is built.
    void set_url_opener(std::shared_ptr<UrlOpener> opener) { shared_->opener = std::move(opener); }
    // Window bookkeeping of the event loop.
    void window_opened(std::string_view label);
    void window_closed(std::string_view label);

  private:
    friend class WindowRef;
    // Restores, shows and focuses the window, if it still exists; on the main thread.
    void raise_window(std::string label) const;

    std::shared_ptr<AppShared> shared_;
};

class WindowRef {
  public:
    WindowRef(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    // Restores, shows and focuses the window, if it still exists.
    void raise() const;

  private:
    AppHandle app_;
    std::string label_;
};

}  // namespace tovrin::shell
