/*
 * Checks the command-access table the shell applies to calls from its pages: the built-in default
 * table, the allow or deny decision for a given caller, which command names belong to the shell,
 * and the glob patterns grants use. check_access reads the grants from default_access_table
 * together with the caller's locality and labels. An entry in denied that matches the same caller
 * overrides allowed.
 */
#include "shell/access_table.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tovrin::shell {
namespace {

// A local caller with both labels set to main, the only caller the default grants reach;
// remote_page below differs only in the flag.
const Caller PAGE_IN_MAIN{true, "main", "main"};

TEST(AccessTableTest, GrantsTheDefaultSetOfNineFamiliesToTheEmbeddedPageOfMain) {
    const AccessTable table = default_access_table();
    // Each grant is one local entry for window main. The family counts below add up to 8 + 4 + 5 +
    // 22 + 8 + 1 + 12 + 4 + 28 = 92.
    EXPECT_EQ(table.allowed.size(), 92u);
    EXPECT_TRUE(table.denied.empty());
    EXPECT_FALSE(table.own_manifest);

    std::map<std::string, int> families;
    for (const auto& [name, grants] : table.allowed) {
        // The family is the part of the name before the first slash.
        families[name.substr(0, name.find('/'))]++;
        ASSERT_EQ(grants.size(), 1u) << name;
        EXPECT_TRUE(grants[0].local) << name;
        EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"}) << name;
        EXPECT_TRUE(grants[0].webview_patterns.empty()) << name;
    }
    const std::map<std::string, int> expected{
        {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
    };
    EXPECT_EQ(families, expected);
}

TEST(AccessTableTest, Decisions) {
    const AccessTable table = default_access_table();
    struct Case {
        const char* name;
        Caller caller;
        Access expected;
    };
    const Caller remote_page{false, "main", "main"};
    const Caller other_window{true, "settings", "settings"};
    const std::vector<Case> cases{
        {"event/listen", PAGE_IN_MAIN, Access::allowed},
        {"event/unlisten", PAGE_IN_MAIN, Access::allowed},
        {"event/emit_to", PAGE_IN_MAIN, Access::allowed},
        {"window/title", PAGE_IN_MAIN, Access::allowed},
        {"window/toggle_maximize", PAGE_IN_MAIN, Access::allowed},
        // Nothing that changes, shows, hides, closes or creates a window or a web view.
        {"window/set_title", PAGE_IN_MAIN, Access::not_allowed},
        {"window/close", PAGE_IN_MAIN, Access::not_allowed},
        {"webview/create_webview", PAGE_IN_MAIN, Access::not_allowed},
        {"app/default_window_icon", PAGE_IN_MAIN, Access::not_allowed},
        // The back end alone opens addresses and handles updates.
        {"opener/open_url", PAGE_IN_MAIN, Access::not_allowed},
        {"opener/open_path", PAGE_IN_MAIN, Access::not_allowed},
        {"updater/check", PAGE_IN_MAIN, Access::not_allowed},
        {"updater/download_and_install", PAGE_IN_MAIN, Access::not_allowed},
        // A family-qualified name of no command is not allowed rather than not found.
        {"event/nope", PAGE_IN_MAIN, Access::not_allowed},
        {"Event/listen", PAGE_IN_MAIN, Access::not_allowed},
        // Granted commands only for the embedded page, only in window main.
        {"event/listen", remote_page, Access::not_allowed},
        {"event/listen", other_window, Access::not_allowed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_access(table, c.name, c.caller), c.expected) << c.name;
    }
}

TEST(AccessTableTest, DeniedEntriesWinOverGrants) {
    AccessTable table = default_access_table();
    // The deny entry reaches window main through the pattern ma*. Its empty web-view list, like
    // those of the default grants, does not narrow the match, and listen stays allowed because
    // only emit is denied.
    table.denied["event/emit"] = {Grant{true, {"ma*"}, {}}};
    EXPECT_EQ(check_access(table, "event/emit", PAGE_IN_MAIN), Access::not_allowed);
    EXPECT_EQ(check_access(table, "event/listen", PAGE_IN_MAIN), Access::allowed);
}

TEST(AccessTableTest, OwnCommandsAreNotFamilyQualified) {
    // Only family-qualified names, with a slash, count as the shell's; plain names such as
    // start_vpn do not.
    EXPECT_TRUE(is_shell_command("event/listen"));
    EXPECT_FALSE(is_shell_command("start_vpn"));
    EXPECT_FALSE(is_shell_command("bogus"));
}

TEST(GlobMatchTest, Table) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // * matches any run of characters including none, and ? exactly one. Without wildcards the
    // whole text must match, so an empty pattern matches only empty text.
    const std::vector<Case> cases{
        {"main", "main", true},    {"main", "main2", false}, {"main", "mai", false},
        {"main", "", false},       {"*", "", true},          {"*", "anything", true},
        {"m*n", "main", true},     {"m*n", "mainx", false},  {"?ain", "main", true},
        {"*a*a*", "banana", true}, {"*a*a*", "bnn", false},  {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

}  // namespace
}  // namespace tovrin::shell
