#pragma once

// Which of the shell's own commands the page may call. The shell's commands carry a family
// prefix ("event/listen"); the program's own commands never contain a "/".

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::shell {

// Who made a call: whether it came from the page that the shell serves from the embedded files,
// and the labels of the calling window and web view.
struct Caller {
    bool local = false;
    std::string window;
    std::string webview;
};

struct Grant {
    bool local = true;  // matches only calls from the embedded page
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
};

struct AccessTable {
    std::map<std::string, std::vector<Grant>, std::less<>> allowed;
    std::map<std::string, std::vector<Grant>, std::less<>> denied;
    bool own_manifest = false;  // the program's own commands need no grant
};

enum class Access { allowed, not_allowed };

// The table the program is built with: the shell's default set, 92 query and event commands in
// nine families, each granted to the embedded page in window "main".
AccessTable default_access_table();

bool is_shell_command(std::string_view name);

// The decision for a call of one of the shell's commands. A family-qualified name that names no
// command of its family has no grant and is not allowed.
Access check_access(const AccessTable& table, std::string_view name, const Caller& caller);

// Glob matching of "*" (any run) and "?" (one byte); every other byte matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tovrin::shell
