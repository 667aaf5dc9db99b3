#include <gtest/gtest.h>

#include <regex>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/windows_layout.hpp"

namespace tovrin::standins {
namespace {

namespace fs = std::filesystem;
using test_support::write_bytes;

const std::string ADAPTER_CHECK =
    "$ErrorActionPreference='Stop'; if (@(Get-NetAdapter | Where-Object Name -eq 'TovrinVPN')"
    ".Count -or @(Get-NetRoute | Where-Object InterfaceAlias -eq 'TovrinVPN').Count) { exit 1 }; "
    "exit 0";

// Runs a program to its end with both output streams piped.
platform::Finished run(const fs::path& program, std::vector<std::string> arguments) {
    platform::Command command;
    command.program = program;
    command.arguments = std::move(arguments);
    command.output = platform::Stdio::pipe;
    command.error = platform::Stdio::pipe;
    auto finished = platform::run_to_end(command);
    EXPECT_TRUE(finished.has_value()) << program;
    // A program that cannot be run counts as exit code 255, which no check below expects, so that
    // failure also fails the caller's exit-code check.
    return finished.value_or(platform::Finished{255, "", ""});
}

TEST(PowerShellStandIn, TheAdapterCheckAndNothingElse) {
    test_support::WindowsLayout layout;
    const std::vector<std::string> check = {"-NoProfile", "-NonInteractive", "-Command"};
    // Builds the client's argument list with `text` as the command to run.
    auto with = [&](std::string text) {
        auto arguments = check;
        arguments.push_back(std::move(text));
        return arguments;
    };
    // By bare name, found on PATH, as the client runs it.
    EXPECT_EQ(run("powershell.exe", with(ADAPTER_CHECK)).exit_code, 0u);
    EXPECT_EQ(run("powershell.exe", with(ADAPTER_CHECK + " ")).exit_code, 1u);
    // A command that is not the adapter check fails, even one that would succeed under a real
    // PowerShell.
    EXPECT_EQ(run("powershell.exe", with("exit 0")).exit_code, 1u);
    // The controller stand-in's marker of the tunnel's adapter.
    write_bytes(layout.adapter_marker(), "1\n");
    // With the marker written, the check reports that the adapter is there.
    EXPECT_EQ(run("powershell.exe", with(ADAPTER_CHECK)).exit_code, 1u);
    fs::remove(layout.adapter_marker());
    EXPECT_EQ(run("powershell.exe", with(ADAPTER_CHECK)).exit_code, 0u);
    // With the marker gone, a control file alone can still force the command's exit code.
    layout.control(layout.bin_dir() / "powershell.exe", R"({"command_exit": 1})");
    EXPECT_EQ(run("powershell.exe", with(ADAPTER_CHECK)).exit_code, 1u);

    // The client's way of running a script. A missing script fails, and the error names its path.
    const auto missing = run("powershell.exe", {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                "Bypass", "-File", "/no/such.ps1", "status", "/r"});
    EXPECT_EQ(missing.exit_code, 1u);
    EXPECT_NE(missing.error.find("/no/such.ps1"), std::string::npos);
    // `-File` without the client's other flags is refused as well.
    EXPECT_EQ(run("powershell.exe", {"-File", "x"}).exit_code, 1u);
}

TEST(CoreStandIns, JudgeTheShapeOfTheirConfiguration) {
    test_support::WindowsLayout layout;
    const fs::path fixtures = fs::path(TOVRIN_FIXTURES_DIR) / "controller";
    const fs::path sing_box = layout.windows_resources() / "sing-box.exe";
    const fs::path xray = layout.windows_resources() / "xray.exe";
    const fs::path tun = fixtures / "windows-vpn.json";
    const fs::path bridge = fixtures / "windows-xray-bridge.json";
    const fs::path broken = layout.root() / "broken.json";
    write_bytes(broken, "{\"inbounds\": [");
    const fs::path wrong_interface = layout.root() / "wrong.json";
    write_bytes(wrong_interface,
                R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"tun0"}]})");

    struct Case {
        fs::path core;
        std::vector<std::string> arguments;
        std::uint32_t code;
    };
    // Each case gives a core, its arguments and the exit code expected: 0 for its own
    // configuration, 1 for a configuration it rejects or cannot read, and 2 for a command that is
    // not its own.
    const Case cases[] = {
        {sing_box, {"check", "-c", tun.string()}, 0},
        {sing_box, {"check", "-c", bridge.string()}, 1},  // the other core's configuration
        {sing_box, {"check", "-c", broken.string()}, 1},
        {sing_box, {"check", "-c", wrong_interface.string()}, 1},
        {sing_box, {"check", "-c", (layout.root() / "missing.json").string()}, 1},
        {xray, {"run", "-test", "-c", bridge.string()}, 0},
        {xray, {"run", "-test", "-c", tun.string()}, 1},
        {xray, {"run", "-test", "-c", broken.string()}, 1},
        {sing_box, {"run", "-test", "-c", tun.string()}, 2},  // not this core's command
        {xray, {"check", "-c", bridge.string()}, 2},
    };
    for (const Case& c : cases) {
        // The message names the core, the command and the configuration path, so a failing case
        // can be told apart.
        EXPECT_EQ(run(c.core, c.arguments).exit_code, c.code)
            << c.core.filename() << " " << c.arguments[0] << " " << c.arguments.back();
    }
    // A control file overrides the verdict on a configuration that would pass.
    layout.control(sing_box, R"({"check_exit": 1})");
    EXPECT_EQ(run(sing_box, {"check", "-c", tun.string()}).exit_code, 1u);
}

TEST(TasklistStandIn, ListsTheUsersProcessesAsCsv) {
    test_support::WindowsLayout layout;
    const auto listed = run("tasklist", {"/FO", "CSV", "/NH"});
    EXPECT_EQ(listed.exit_code, 0u);
    // This test process must appear by its image name and id, in a console session, followed by
    // the start of the memory field.
    const std::string own = "\"tovrin_standins_tests.exe\",\"" +
                            std::to_string(platform::current_process_id()) +
                            "\",\"Console\",\"1\",\"";
    EXPECT_NE(listed.output.find(own), std::string::npos) << listed.output;
    // Every line ends in the memory field, its thousands separated by commas.
    const std::regex line(R"re("[^"]+","\d+","(Console|Services)","[01]","\d{1,3}(,\d{3})* K")re");
    // Walks the output line by line. Every line, the last included, must end in CRLF, and the loop
    // stops once `start` passes the end.
    std::size_t start = 0;
    int lines = 0;
    while (start < listed.output.size()) {
        const std::size_t end = listed.output.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a line without CRLF";
        const std::string text = listed.output.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        start = end + 2;
        ++lines;
    }
    // More than the test's own line, so the listing is not limited to one process.
    EXPECT_GT(lines, 1);

    write_bytes(layout.bin_dir() / "tasklist.fake.txt",
                "\"a.exe\",\"1\",\"Console\",\"1\"\r\njunk");
    layout.control(layout.bin_dir() / "tasklist", R"({"exit": 5})");
    const auto fixed = run("tasklist", {"/FO", "CSV", "/NH"});
    EXPECT_EQ(fixed.output, "\"a.exe\",\"1\",\"Console\",\"1\"\r\njunk");
    EXPECT_EQ(fixed.exit_code, 5u);
    // Only the CSV format is served.
    EXPECT_EQ(run("tasklist", {"/FO", "TABLE"}).exit_code, 1u);
}

}  // namespace
}  // namespace tovrin::standins
