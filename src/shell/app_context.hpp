#pragma once

#include "base/result.hpp"
#include "shell/access_table.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/window_icon.hpp"

namespace tovrin::shell {

// The compiled-in application context, built once at start-up and never changed.
struct AppContext {
    ApplicationConfig config;
    EmbeddedAssets assets;
    WindowIcon icon;
    PackageInfo package;
    AccessTable access;
};

// Builds the context from the compiled-in configuration and the page's files. It reads nothing
// from outside the executable; it fails only on a configuration that the build got wrong.
Result<AppContext> build_app_context(EmbeddedAssets assets);

}  // namespace tovrin::shell
