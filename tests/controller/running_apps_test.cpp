/*
 * Tests the running-application list and the name checks behind per-application routing.
 * list_running_apps reads the layout's tasklist in bin_dir, which prints the bytes a case writes
 * to tasklist.fake.txt or exits with a code set through control. The result is turned into JSON
 * text the way the page receives it. The parsing cases cover quoting, session and process-id
 * filtering, grouping by executable, display names and sort order. The remaining tests pin
 * is_selectable_app, validate_app_name, app_display_name and own_executable_name, including their
 * exact error messages.
 */
#include "controller/windows/running_apps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "controller/messages.hpp"
#include "platform/platform.hpp"
#include "support/windows_layout.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;

// Each RunningApp is pushed into a record array through its own conversion, so a whole list
// compares as a single string.
std::string as_text(const std::vector<RunningApp>& apps) {
    json::Record list = json::Record::array();
    for (const RunningApp& app : apps) {
        list.push_back(app);
    }
    return json::to_text(list);
}

// The list that `tasklist` printing these bytes gives, as the page receives it, or the error.
std::string listed(const test_support::WindowsLayout& layout, const std::string& output) {
    test_support::write_bytes(layout.bin_dir() / "tasklist.fake.txt", output);
    const auto apps = list_running_apps();
    // Returns the message on failure so success and error cases can share one string comparison.
    return apps ? as_text(*apps) : apps.error().message;
}

// Builds one CSV line in tasklist's form: five quoted fields (image name, pid, session name,
// session number, memory) ended by CRLF. The memory field holds a comma inside quotes, so a
// splitter that ignored quotes would see six fields. The defaults give a countable process in
// session 1.
std::string line(const std::string& name, const std::string& pid = "1200",
                 const std::string& session = "Console", const std::string& number = "1") {
    return "\"" + name + "\",\"" + pid + "\",\"" + session + "\",\"" + number +
           "\",\"12,345 K\"\r\n";
}

TEST(RunningApp, IsWrittenInItsDeclaredOrder) {
    // process_count is written under the JSON key processCount.
    const json::Record record = RunningApp{"Google Chrome", "chrome.exe", 3};
    EXPECT_EQ(json::to_text(record),
              R"({"name":"Google Chrome","path":"chrome.exe","processCount":3})");
}

TEST(ListRunningApps, ReadsTheProcessListOfTheUsersSessions) {
    const test_support::WindowsLayout layout;
    struct Case {
        const char* what;
        std::string output;
        std::string apps;
    };
    // Lines for one executable merge into one entry whose count sums them. Unknown executables
    // keep the first spelling seen (MyTool.exe) and are shown without ".exe". Known ones take the
    // table's spelling, so the Codex host lines fold into the codex.exe entry. Of the eleven a.exe
    // lines, only two pass the pid, session-name and session-number checks. Entries sort by fully
    // lower-cased display name, and equal names fall back to the executable's order.
    const Case cases[] = {
        {"one entry per executable",
         line("chrome.exe") + line("chrome.exe", "1201") +
             line("chrome.exe", "1202", "Console", "2"),
         R"([{"name":"Google Chrome","path":"chrome.exe","processCount":3}])"},
        {"ASCII case ignored, first spelling kept", line("MyTool.exe") + line("MYTOOL.EXE"),
         R"([{"name":"MyTool","path":"MyTool.exe","processCount":2}])"},
        {"the Codex host counts as Codex",
         line("Codex-Code-Mode-Host.exe") + line("Codex.exe") + line("codex-code-mode-host.exe"),
         R"([{"name":"Codex","path":"codex.exe","processCount":3}])"},
        {"services, session 0 and bad process ids are not counted",
         line("a.exe", "1.5") + line("a.exe", "-3") + line("a.exe", "") + line("a.exe", " 12") +
             line("a.exe", "4294967296") + line("a.exe", "12", "services") +
             line("a.exe", "12", " Services ") + line("a.exe", "12", "Console", "0") +
             line("a.exe", "12", "Console", " 0 ") + line("a.exe", "+12") +
             line("a.exe", "4294967295", "RDP-Tcp#0", "00"),
         R"([{"name":"a","path":"a.exe","processCount":2}])"},
        {"system processes and the client itself are not listed",
         line("svchost.exe") + line("RuntimeBroker.exe") + line("quelmoravpn-desktop.exe") +
             line("xray.exe") + line("System") + line("node.exe") + line("pwsh.exe"),
         R"([{"name":"Node.js","path":"node.exe","processCount":1},)"
         R"({"name":"PowerShell 7","path":"pwsh.exe","processCount":1}])"},
        {"line ends, quoting, white space and junk",
         "INFO: No tasks are running which match the specified criteria.\r\n\r\n   \n"
         "b.exe,1,Console,1,1 K\n"                             // not quoted: one field
         "\"b.exe\",\"1\",\"Console\"\r\n"                     // three fields
         "  \t\"c.exe\",\"7\",\"Console\",\"1\",\"2 K\" \r\n"  // blanks around the line
         "\"\"\"d.exe\",\"8\",\"Console\",\"1\"\"\"\n"         // every outer quote stripped
         "\" e.exe \",\"9\",\"Console\",\"1\"\n"               // the name is trimmed
         "\"f.exe\",\"10\",\"Console\",\"1\"",                 // no final line feed
         R"([{"name":"c","path":"c.exe","processCount":1},)"
         R"({"name":"d","path":"d.exe","processCount":1},)"
         R"({"name":"e","path":"e.exe","processCount":1},)"
         R"({"name":"f","path":"f.exe","processCount":1}])"},
        {"not UTF-8", line("caf\xE9.exe"),
         R"([{"name":"caf)"
         "\xEF\xBF\xBD"
         R"(","path":"caf)"
         "\xEF\xBF\xBD"
         R"(.exe",)"
         R"("processCount":1}])"},
        {"empty output", "", "[]"},
        {"friendly names in lower-cased order",
         line("Telegram.exe") + line("curl.exe") + line("codex.exe"),
         R"([{"name":"Codex","path":"codex.exe","processCount":1},)"
         R"({"name":"curl","path":"curl.exe","processCount":1},)"
         R"({"name":"Telegram","path":"Telegram.exe","processCount":1}])"},
        // ASCII lowering keeps É above é; full lowering compares "éclair" with "éa".
        {"full Unicode lower-casing",
         line("\xC3\x89"
              "clair.exe") +
             line("\xC3\xA9"
                  "a.exe"),
         R"([{"name":"éa","path":"éa.exe","processCount":1},)"
         R"({"name":"Éclair","path":"Éclair.exe","processCount":1}])"},
        {"equal lower-cased names keep the order of their executables",
         line("google chrome.exe") + line("chrome.exe"),
         R"([{"name":"Google Chrome","path":"chrome.exe","processCount":1},)"
         R"({"name":"google chrome","path":"google chrome.exe","processCount":1}])"},
    };
    // One layout serves all cases; each listed call rewrites the output file first, so no case
    // sees another's lines.
    for (const Case& c : cases) {
        EXPECT_EQ(listed(layout, c.output), c.apps) << c.what;
    }
}

// A nonzero exit fails the whole listing even when the printed lines would parse, and the code
// appears in the message.
TEST(ListRunningApps, ReportsTheExitCodeOfAFailedList) {
    const test_support::WindowsLayout layout;
    layout.control(layout.bin_dir() / "tasklist", R"({"exit":3})");
    EXPECT_EQ(listed(layout, line("chrome.exe")), "tasklist завершился с кодом 3");
    layout.control(layout.bin_dir() / "tasklist", R"({"exit":255})");
    EXPECT_EQ(listed(layout, ""), "tasklist завершился с кодом 255");
}

TEST(ListRunningApps, ReportsAListThatCannotBeStarted) {
    const test_support::WindowsLayout layout;
    // Without the program, starting it fails.
    fs::remove(layout.bin_dir() / "tasklist");
    const auto apps = list_running_apps();
    ASSERT_FALSE(apps.has_value());
    // The message must be the fixed prefix, ": " and then a reason. The size check requires at
    // least one character beyond the prefix plus those two.
    EXPECT_TRUE(apps.error().message.starts_with(std::string(messages::PROCESS_LIST_FAILED) + ": "))
        << apps.error().message;
    EXPECT_GT(apps.error().message.size(), messages::PROCESS_LIST_FAILED.size() + 2);
}

TEST(ListRunningApps, ListsTheProcessesOfThisMachineWithoutAFixture) {
    const test_support::WindowsLayout layout;
    const auto apps = list_running_apps();
    ASSERT_TRUE(apps.has_value()) << apps.error().message;
    // This test program runs in the user's session under its own name with ".exe" added.
    const std::string own = platform::own_executable_path().value().filename().string() + ".exe";
    bool found = false;
    for (const RunningApp& app : *apps) {
        // Compared ignoring ASCII case because the listed spelling may differ from the file
        // name's.
        found = found || text::equals_ignoring_ascii_case(app.path, own);
        // Every listed entry must also pass is_selectable_app, so the list never offers a name the
        // selection check would refuse.
        EXPECT_TRUE(is_selectable_app(app.path)) << app.path;
        EXPECT_GE(app.process_count, 1u);
    }
    EXPECT_TRUE(found) << as_text(*apps);
}

// A selectable name is valid in every case. Excluded processes such as svchost are valid but not
// selectable, and names that fail validation are neither.
TEST(AppNames, SelectableAndValidNames) {
    struct Case {
        std::string name;
        bool selectable;
        bool valid;
    };
    // Validity needs a case-insensitive ".exe" ending with at least one character before it, at
    // most 260 bytes, and no slash, backslash, colon, quote, CR, LF or NUL.
    const Case cases[] = {
        {"chrome.exe", true, true},
        {"CHROME.EXE", true, true},
        {"app.EXE", true, true},
        {"a.exe", true, true},
        {" .exe", true, true},  // five bytes
        {".exe", false, false},
        {std::string(256, 'a') + ".exe", true, true},  // 260 bytes
        {std::string(257, 'a') + ".exe", false, false},
        {"my app.exe", true, true},
        {"\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82.exe", true, true},  // Тест.exe
        {"app.exe.txt", false, false},
        {"app.ex", false, false},
        {"app.exe ", false, false},
        {"dir/app.exe", false, false},
        {"dir\\app.exe", false, false},
        {"C:app.exe", false, false},
        {"a\"b.exe", false, false},
        {"a\nb.exe", false, false},
        {"a\rb.exe", false, false},
        {std::string("a\0b.exe", 7), false, false},
        {"svchost.exe", false, true},
        {"SVCHOST.EXE", false, true},
        {"RuntimeBroker.exe", false, true},
        {"runtimebroker.exe", false, true},
        {"quelmoravpn-desktop.exe", false, true},
        {"sing-box.exe", false, true},
        {"xray.exe", false, true},
        {"codex-code-mode-host.exe", false, true},
        {"node.exe", true, true},
        {"PWSH.exe", true, true},
        {"Registry", false, false},
        {"System", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_selectable_app(c.name), c.selectable) << ::testing::PrintToString(c.name);
        const auto valid = validate_app_name(c.name);
        EXPECT_EQ(valid.has_value(), c.valid) << ::testing::PrintToString(c.name);
        if (!valid) {
            // The rejection message appends the raw name unchanged, control characters included.
            EXPECT_EQ(valid.error().message, "Недопустимое имя приложения: " + c.name);
        }
    }
    // Pinning both table sizes means any added or removed entry needs a matching change here.
    EXPECT_EQ(KNOWN_APPLICATIONS.size(), 12u);
    EXPECT_EQ(EXCLUDED_PROCESS_NAMES.size(), 58u);
}

// Lookup ignores ASCII case but returns the table's own spelling, so TELEGRAM.EXE gives
// Telegram.exe. A trailing space, a shortened extension or no extension finds nothing.
TEST(AppNames, KnownApplicationsMatchIgnoringAsciiCase) {
    struct Case {
        std::string executable;
        std::optional<std::string> spelling;
        std::optional<std::string> display;
    };
    const Case cases[] = {
        {"chrome.exe", "chrome.exe", "Google Chrome"}, {"TELEGRAM.EXE", "Telegram.exe", "Telegram"},
        {"obs64.exe", "obs64.exe", "OBS Studio"},      {"curl.exe", "curl.exe", "curl"},
        {"pwsh.exe", "pwsh.exe", "PowerShell 7"},      {"chrome.ex", std::nullopt, std::nullopt},
        {"chrome.exe ", std::nullopt, std::nullopt},   {"chrome", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto known = app_display_name(c.executable);
        EXPECT_EQ(known ? std::optional<std::string>(known->executable) : std::nullopt, c.spelling)
            << c.executable;
        EXPECT_EQ(known ? std::optional<std::string>(known->display_name) : std::nullopt, c.display)
            << c.executable;
    }
}

// The path source is a callback, so each outcome can be fed in. A failing source is wrapped with a
// prefix. A file name that is not UTF-8, or an empty one as for "/", gives the
// unsupported-characters message. A valid name without ".exe" fails validation.
TEST(OwnExecutableName, IsTheCheckedFileNameOfTheRunningProgram) {
    struct Case {
        Result<fs::path> path;
        std::string outcome;
    };
    const Case cases[] = {
        {fs::path("/opt/Tovrin VPN/quelmoravpn-desktop.exe"), "quelmoravpn-desktop.exe"},
        {fs::path("quelmoravpn-desktop.exe"), "quelmoravpn-desktop.exe"},
        {fs::path("/opt/Tovrin VPN/tovrin"), "Недопустимое имя приложения: tovrin"},
        {fs::path("/opt/\xFF.exe"), "Имя Tovrin VPN содержит неподдерживаемые символы"},
        {fs::path("/"), "Имя Tovrin VPN содержит неподдерживаемые символы"},
        {fail("No such file or directory (os error 2)"),
         "Не удалось определить Tovrin VPN: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const auto name = own_executable_name([&] { return c.path; });
        EXPECT_EQ(name ? *name : name.error().message, c.outcome);
    }

    // This test program's own name has no ".exe" ending.
    const std::string own = platform::own_executable_path().value().filename().string();
    // With no argument the running program's own path is used, so validation rejects it.
    EXPECT_EQ(own_executable_name().error().message, "Недопустимое имя приложения: " + own);
}

}  // namespace
}  // namespace tovrin::controller
