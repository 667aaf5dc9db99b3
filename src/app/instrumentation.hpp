#pragma once

// What a whole-program test build changes in the running program: onlookers that follow it, the
// process runner and extra certificate authority through which it reaches the outside, the
// connectivity check's endpoints, the update channel, and the web site whose pages it opens and
// what it opens them with. The
// program itself installs nothing, so every field stays empty and the program runs as released;
// the test hooks library fills them in from the environment at its own entry.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controller/connectivity.hpp"
#include "controller/dependencies.hpp"
#include "shell/app_handle.hpp"
#include "shell/gtk/window_observer.hpp"
#include "shell/observer.hpp"
#include "updates/update_channel.hpp"

namespace tovrin::app {

struct Instrumentation {
    shell::Observer* observer = nullptr;
    shell::gtk::WindowObserver* window_observer = nullptr;
    // Starts processes in place of the system's runner.
    controller::ProcessRunner* processes = nullptr;
    // An authority the subscription download and the update check trust beside the system's.
    std::optional<std::filesystem::path> extra_ca_file;
    // The connectivity check's settings in place of the product's.
    std::optional<controller::ConnectivitySettings> connectivity;
    // Adjusts the configuration's plugin settings before the update code reads them (the update
    // channel is the entry "updater"); called for each update command.
    std::function<void(updates::PluginSettings&)> adjust_plugins;
    // The origin of the service's web site (its purchase and account pages) in place of the
    // configuration's.
    std::optional<std::string> service_site;
    // Opens web pages in place of the opener plugin's own (the user's default browser).
    std::shared_ptr<shell::UrlOpener> url_opener;
};

// The instrumentation in force: set once by start-up before any thread runs, read-only after.
const Instrumentation& instrumentation();
void install_instrumentation(Instrumentation instrumentation);

}  // namespace tovrin::app
