/*
 * Decides which shell commands a caller may run. default_access_table fills the allowed map from
 * the family arrays, giving each name one local grant whose only pattern is "main". check_access
 * refuses a name when any of its denied grants matches the caller, and otherwise allows it only
 * when one of its allowed grants matches. A grant matches when its local flag equals the caller's
 * and one of its webview or window patterns matches through glob_match, where * spans any run of
 * characters and ? exactly one.
 */
#include "shell/access_table.hpp"

#include <array>

namespace tovrin::shell {

namespace {

// Granted commands by family. The families' commands that change, move, show, hide, close or
// create a window or a web view, and every command of the opener and updater plugins, are
// absent, and so refused.
constexpr std::array<std::string_view, 8> APPLICATION{
    "app/name",
    "app/version",
    "app/identifier",
    "app/bundle_type",
    "app/shell_version",
    "app/supports_multiple_windows",
    "app/register_listener",
    "app/remove_listener",
};
constexpr std::array<std::string_view, 4> EVENT{
    "event/listen",
    "event/unlisten",
    "event/emit",
    "event/emit_to",
};
constexpr std::array<std::string_view, 5> IMAGE{
    "image/new", "image/from_bytes", "image/from_path", "image/rgba", "image/size",
};
constexpr std::array<std::string_view, 22> MENU{
    "menu/new",
    "menu/create_default",
    "menu/append",
    "menu/prepend",
    "menu/insert",
    "menu/remove",
    "menu/remove_at",
    "menu/items",
    "menu/get",
    "menu/text",
    "menu/set_text",
    "menu/is_checked",
    "menu/set_checked",
    "menu/is_enabled",
    "menu/set_enabled",
    "menu/set_icon",
    "menu/set_accelerator",
    "menu/set_as_app_menu",
    "menu/set_as_window_menu",
    "menu/set_as_help_menu",
    "menu/set_as_windows_menu",
    "menu/popup",
};
constexpr std::array<std::string_view, 8> PATH{
    "path/basename", "path/dirname",   "path/extname", "path/is_absolute",
    "path/join",     "path/normalize", "path/resolve", "path/resolve_directory",
};
constexpr std::array<std::string_view, 1> RESOURCES{
    "resources/close",
};
constexpr std::array<std::string_view, 12> TRAY{
    "tray/new",
    "tray/get_by_id",
    "tray/remove_by_id",
    "tray/set_icon",
    "tray/set_icon_as_template",
    "tray/set_icon_with_template",
    "tray/set_menu",
    "tray/set_title",
    "tray/set_tooltip",
    "tray/set_visible",
    "tray/set_show_menu_on_left_click",
    "tray/set_temp_dir_path",
};
constexpr std::array<std::string_view, 4> WEBVIEW{
    "webview/get_all_webviews",
    "webview/webview_position",
    "webview/webview_size",
    "webview/toggle_devtools",
};
constexpr std::array<std::string_view, 28> WINDOW{
    "window/get_all_windows",
    "window/inner_position",
    "window/outer_position",
    "window/inner_size",
    "window/outer_size",
    "window/scale_factor",
    "window/theme",
    "window/title",
    "window/available_monitors",
    "window/current_monitor",
    "window/primary_monitor",
    "window/monitor_from_point",
    "window/cursor_position",
    "window/is_always_on_top",
    "window/is_closable",
    "window/is_decorated",
    "window/is_enabled",
    "window/is_focused",
    "window/is_fullscreen",
    "window/is_maximizable",
    "window/is_maximized",
    "window/is_minimizable",
    "window/is_minimized",
    "window/is_resizable",
    "window/is_visible",
    "window/activity_name",
    "window/scene_identifier",
    "window/toggle_maximize",
};

// Assignment replaces any grant list already stored for a name, so a name listed twice ends up
// with a single grant.
template <std::size_t N>
void grant_all(AccessTable& table, const std::array<std::string_view, N>& names) {
    for (std::string_view name : names) {
        table.allowed[std::string(name)] = {Grant{true, {"main"}, {}}};
    }
}

// A local mismatch refuses before any pattern is tried, and a grant with both pattern lists empty
// matches no caller.
bool grant_matches(const Grant& grant, const Caller& caller) {
    if (grant.local != caller.local) {
        return false;
    }
    for (const std::string& pattern : grant.webview_patterns) {
        if (glob_match(pattern, caller.webview)) {
            return true;
        }
    }
    for (const std::string& pattern : grant.window_patterns) {
        if (glob_match(pattern, caller.window)) {
            return true;
        }
    }
    return false;
}

// An empty grant list matches no caller.
bool any_grant_matches(const std::vector<Grant>& grants, const Caller& caller) {
    for (const Grant& grant : grants) {
        if (grant_matches(grant, caller)) {
            return true;
        }
    }
    return false;
}

}  // namespace

AccessTable default_access_table() {
    AccessTable table;
    grant_all(table, APPLICATION);
    grant_all(table, EVENT);
    grant_all(table, IMAGE);
    grant_all(table, MENU);
    grant_all(table, PATH);
    grant_all(table, RESOURCES);
    grant_all(table, TRAY);
    grant_all(table, WEBVIEW);
    grant_all(table, WINDOW);
    return table;
}

// Any name containing a slash, such as "menu/new", counts as a shell command; a name without one
// does not.
bool is_shell_command(std::string_view name) {
    return name.find('/') != std::string_view::npos;
}

Access check_access(const AccessTable& table, std::string_view name, const Caller& caller) {
    // Denial is checked first, so it wins over a matching allowed grant for the same caller.
    if (const auto denied = table.denied.find(name);
        denied != table.denied.end() && any_grant_matches(denied->second, caller)) {
        return Access::not_allowed;
    }
    const auto allowed = table.allowed.find(name);
    // A name missing from allowed is refused, as is one whose grants all miss the caller.
    if (allowed == table.allowed.end() || !any_grant_matches(allowed->second, caller)) {
        return Access::not_allowed;
    }
    return Access::allowed;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one back-tracking point for the last "*".
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    // star holds the pattern index of the last * seen, npos until there is one, and resume the
    // text index where that star's current match ends.
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Records the star and first lets it match nothing.
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // After a mismatch the last star absorbs one more text character and the rest of the
            // pattern is retried: "a*c" against "abbc" widens the star past both b's, then matches
            // c with p ending at 3, the pattern length.
            p = star + 1;
            t = ++resume;
        } else {
            // A mismatch with no star to widen fails at once.
            return false;
        }
    }
    // Trailing stars match the empty remainder of the text, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace tovrin::shell
