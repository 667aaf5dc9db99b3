#pragma once

// What an onlooker may do with window "main" on GTK, beside following the application through
// shell::Observer: add scripts to the page and look at the window once the page has loaded. The
// program installs none; whole-program test builds install one (the test hooks library). Every
// call comes from the main thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace tovrin::shell::gtk {

class WindowObserver {
  public:
    virtual ~WindowObserver() = default;

    // The web view's content manager, before the page loads. `page_addresses` is the
    // null-terminated allow-list that confines a user script to the embedded page.
    virtual void content_prepared(WebKitUserContentManager*,
                                  const char* const* /*page_addresses*/) {}
    // The page in the web view of the window labelled `label` has finished loading.
    virtual void page_shown(std::string_view /*label*/, GtkWindow*, WebKitWebView*) {}
    // The window is being destroyed; the pointers handed over before are no longer valid.
    virtual void window_gone() {}
};

}  // namespace tovrin::shell::gtk
