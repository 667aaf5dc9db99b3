/*
 * Builds the start-up context by parsing the compiled-in configuration, passing its error on
 * unchanged, and joining it with the given assets, default icon, package information and access
 * table.
 */
#include "shell/app_context.hpp"

namespace tovrin::shell {

Result<AppContext> build_app_context(EmbeddedAssets assets) {
    auto parsed = parse_application_config(compiled_config_text());
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    return AppContext{
        std::move(parsed->config), assets, default_window_icon(), std::move(parsed->package),
        default_access_table(),
    };
}

}  // namespace tovrin::shell
