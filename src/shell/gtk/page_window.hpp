#pragma once

// A window of the configuration: a GTK window around the web view that shows the embedded page.
// The web view has a web context of its own, whose data (the page's local storage) lives in a
// fixed folder under the local application data folder, the page scheme, the navigation policy
// that keeps it on the page, and the script bridge. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/app_config.hpp"
#include "shell/app_handle.hpp"
#include "shell/gtk/script_bridge.hpp"
#include "shell/gtk/window_observer.hpp"

namespace tovrin::shell::gtk {

// Has the web processes paint the page's layers with the CPU rather than through GL; they still
// composite them through GL, so the page looks and behaves the same. On a GL without hardware
// behind it (a software rasteriser, as under Xvfb or in a virtual machine), painting through GL
// compiles a shader program for every kind of drawing the page uses, which kept the first frame
// of the page waiting several hundred milliseconds; the page is small enough for the CPU at any
// window size. A choice already made in the environment stays. Call it before the first web
// view and before the process starts other threads (it sets an environment variable).
void paint_pages_on_the_cpu();

class PageWindow {
  public:
    // What a window needs besides its configuration.
    struct Needs {
        AppHandle app;
        std::string launch_key;
        bridge::PageBridge::ProgramCommands commands;
        WindowObserver* window_observer = nullptr;
        // Called once the window has been destroyed (closed by the user or by `close`).
        std::function<void()> on_destroyed;
    };

    // Starts loading the entry page, then creates and shows the window around it.
    static Result<std::unique_ptr<PageWindow>> open(const WindowConfig& config, Needs needs);
    ~PageWindow();
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

    const std::string& label() const { return label_; }
    bool is_open() const { return window_ != nullptr; }

    // Restores the window if minimised, shows it and gives it the focus.
    void raise();
    // Delivers an event to the page's listeners of it.
    void emit(std::string_view event, const json::Value& payload);
    // Destroys the window, as closing it would.
    void close();

  private:
    PageWindow(std::string label, Needs needs);
    Result<> build(const WindowConfig& config);

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);

    std::string label_;
    Needs needs_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<ScriptBridge> bridge_;
};

}  // namespace tovrin::shell::gtk
