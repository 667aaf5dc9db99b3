#pragma once

// The embedded page on WebKitGTK: the tovrin scheme that serves its files, and the navigation
// policy that keeps a web view on it.

#include <webkit2/webkit2.h>

#include "shell/assets.hpp"
#include "shell/observer.hpp"

namespace tovrin::shell::gtk {

// Serves the page's files under tovrin://localhost/ to every web view of `context`, as a secure
// scheme that allows the page's cross-origin module script. `assets` must outlive the context.
void register_page_scheme(WebKitWebContext* context, const EmbeddedAssets& assets);

// Keeps `view` on the embedded page: navigation to any other address is refused, and so is every
// new window. `observer` (may be null) hears of each refusal; it must outlive the view.
void keep_on_page(WebKitWebView* view, Observer* observer);

}  // namespace tovrin::shell::gtk
