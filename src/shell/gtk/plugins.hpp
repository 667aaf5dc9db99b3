#pragma once

#include <memory>

#include "shell/gtk/application.hpp"

namespace tovrin::shell::gtk {

// The updater component's plugin. It has nothing to set up: the update code reads its settings,
// plugins.updater of the configuration, afresh on every use.
std::unique_ptr<Plugin> updater_plugin();

// The URL opener with its default option: addresses open in the user's default browser through
// GIO, or through `opener` when one is given (a test build's). The page is granted none of its
// commands; the back end uses it through the handle.
std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<UrlOpener> opener = nullptr);

}  // namespace tovrin::shell::gtk
