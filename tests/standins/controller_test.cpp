// The stand-in system controller with real cores: start and stop really start and end them and
// the adapter, and both status paths answer every state alike.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/numbers.hpp"
#include "common/text.hpp"
#include "loopback.hpp"
#include "net.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::standins::loopback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the controller script end to end through a Session. Start and stop must really start and
// end both cores, write and remove their PID files and the adapter marker, and open and close the
// tunnel proxy port. A served status request and a separate unelevated PowerShell status run must
// agree for every PID file state: connected is exit 0, disconnected is exit 3, and a bad file is
// exit 1 with the same message. The constant is a PowerShell script that exits 1 while any adapter
// named TovrinVPN or any route on that alias remains, and 0 otherwise.
const std::string ADAPTER_CHECK =
    "$ErrorActionPreference='Stop'; if (@(Get-NetAdapter | Where-Object Name -eq 'TovrinVPN')"
    ".Count -or @(Get-NetRoute | Where-Object InterfaceAlias -eq 'TovrinVPN').Count) { exit 1 }; "
    "exit 0";

// Runs a program to its end with stdout and stderr captured. If it could not be run at all, a
// non-fatal failure naming the program is recorded and Finished{255, "", ""} is returned. Callers
// then compare exit code 255 against their expectation instead of reading an empty optional.
platform::Finished run(const fs::path& program, std::vector<std::string> arguments) {
    platform::Command command;
    command.program = program;
    command.arguments = std::move(arguments);
    command.output = platform::Stdio::pipe;
    command.error = platform::Stdio::pipe;
    auto finished = platform::run_to_end(command);
    EXPECT_TRUE(finished.has_value()) << program;
    return finished.value_or(platform::Finished{255, "", ""});
}

// The adapter check the client runs before an update: 0 once the adapter has gone.
std::uint32_t adapter_check() {
    return run("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", ADAPTER_CHECK})
        .exit_code;
}

// The unelevated status run, as the client makes it.
platform::Finished unelevated_status(const test_support::WindowsLayout& layout) {
    // Runs the controller script directly rather than through the served session, with "status"
    // and the runtime directory as its arguments. Bypass lets the script run whatever the
    // execution policy, and the answer is its exit code and stderr.
    return run("powershell.exe",
               {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                layout.controller_script().string(), "status", layout.runtime_dir().string()});
}

// Reads a PID file as a decimal id after trimming white space, so " 4321\r\n" gives 4321. A
// missing or unreadable file gives nullopt.
std::optional<std::uint32_t> pid_in(const fs::path& file) {
    auto text = platform::read_file(file);
    if (!text) {
        return std::nullopt;
    }
    return parse_u32_decimal(text::trim_white_space(*text));
}

TEST(ControllerStandIn, StartAndStopReallyStartAndEndTheCoresAndTheAdapter) {
    World world;
    world.install_xhttp();
    const fs::path runtime = world.layout.runtime_dir();
    Session session(world.layout);
    // Checked before start, so the later 1 is known to come from this start and not from an
    // adapter already on the system.
    EXPECT_EQ(adapter_check(), 0u);

    ASSERT_EQ(session.request("start"), "ok\n");
    const auto vpn = pid_in(runtime / "windows-vpn.pid");
    const auto bridge = pid_in(runtime / "windows-xray-bridge.pid");
    // Fatal here because both ids are dereferenced below.
    ASSERT_TRUE(vpn && bridge);
    EXPECT_TRUE(platform::is_process_alive(*vpn));
    EXPECT_TRUE(platform::is_process_alive(*bridge));
    EXPECT_TRUE(fs::exists(world.layout.adapter_marker()));
    EXPECT_EQ(adapter_check(), 1u);
    EXPECT_EQ(session.request("status"), "ok\nconnected\n");
    EXPECT_EQ(unelevated_status(world.layout).exit_code, 0u);

    // Through the tunnel, the bridge and the VPN server to the endpoint.
    const auto port = world.layout.tunnel_proxy_port();
    ASSERT_TRUE(port.has_value());
    // Plain HTTP proxying (tunnel false) with no credentials through the local tunnel proxy port.
    // The 204 can only come from the endpoint, and the VPN server must have seen exactly one
    // tunnel for it.
    EXPECT_EQ(fetch(world.endpoint->url(), {"http://127.0.0.1:" + std::to_string(*port),
                                            std::nullopt, std::nullopt, false})
                  .status,
              204);
    EXPECT_EQ(world.vpn->tunnels_opened(), 1u);

    ASSERT_EQ(session.request("stop"), "ok\n");
    EXPECT_FALSE(platform::is_process_alive(*vpn));
    EXPECT_FALSE(platform::is_process_alive(*bridge));
    EXPECT_FALSE(fs::exists(runtime / "windows-vpn.pid"));
    EXPECT_FALSE(fs::exists(runtime / "windows-xray-bridge.pid"));
    EXPECT_FALSE(fs::exists(world.layout.adapter_marker()));
    EXPECT_EQ(adapter_check(), 0u);
    EXPECT_FALSE(world.layout.tunnel_proxy_port().has_value());
    EXPECT_EQ(session.request("status"), "ok\ndisconnected\n");
    EXPECT_EQ(unelevated_status(world.layout).exit_code, 3u);
}

// The test writes the PID files itself, and the Session starts only after they exist. The
// controller therefore learns of the cores only from those files, as a controller other than the
// one that started them would.
TEST(ControllerStandIn, StopEndsWhatThePidFilesNameAndRemovesThemOnlyOnceItHasGone) {
    World world;
    world.install_xhttp();
    const fs::path runtime = world.layout.runtime_dir();
    // Cores that another controller started: not children of the one that stops them.
    Child bridge(world.xray(), {"run", "-c", (runtime / "windows-xray-bridge.json").string()},
                 std::nullopt, true);
    Child vpn(world.sing_box(), {"run", "-c", (runtime / "windows-vpn.json").string()},
              std::nullopt, true);
    test_support::write_bytes(runtime / "windows-vpn.pid", std::to_string(vpn.id()) + "\n");
    test_support::write_bytes(runtime / "windows-xray-bridge.pid",
                              std::to_string(bridge.id()) + "\n");
    Session session(world.layout);
    EXPECT_EQ(session.request("status"), "ok\nconnected\n");
    ASSERT_EQ(session.request("stop"), "ok\n");
    EXPECT_TRUE(test_support::eventually([&] { return !vpn.running() && !bridge.running(); }, 2s));
    EXPECT_FALSE(fs::exists(runtime / "windows-vpn.pid"));
    EXPECT_FALSE(fs::exists(runtime / "windows-xray-bridge.pid"));

    // A process under a core's name that ignores the request to end: its PID file stays until
    // it has been ended.
    Child stubborn("/bin/bash", {"-c", "trap '' TERM; exec -a sing-box.exe sleep 60"});
    // Waits until the exec has replaced bash, so /proc shows sing-box.exe as the command line.
    // Before that, the id would name a bash process, which the controller treats as some other
    // process.
    ASSERT_TRUE(test_support::eventually([&] {
        auto line = platform::read_file("/proc/" + std::to_string(stubborn.id()) + "/cmdline");
        return line && line->starts_with("sing-box.exe");
    }));
    test_support::write_bytes(runtime / "windows-vpn.pid", std::to_string(stubborn.id()));
    std::string reply;
    // The request blocks until the controller replies, so it runs on its own thread while the test
    // looks at the state in between.
    std::thread stopping([&] { reply = session.request("stop"); });
    std::this_thread::sleep_for(1s);
    // A second after TERM was ignored, the process lives and its PID file must still be there.
    EXPECT_TRUE(stubborn.running());
    EXPECT_TRUE(fs::exists(runtime / "windows-vpn.pid"));
    stopping.join();
    EXPECT_EQ(reply, "ok\n");
    EXPECT_FALSE(stubborn.running());
    EXPECT_FALSE(fs::exists(runtime / "windows-vpn.pid"));

    // An id that now names some other process stands for a core that has gone: that process is
    // left alone.
    Child other("/bin/sleep", {"60"});
    // /bin/sleep does not run under a core's name, so the controller must treat the id as stale:
    // remove the file and leave the process running.
    test_support::write_bytes(runtime / "windows-vpn.pid", std::to_string(other.id()));
    ASSERT_EQ(session.request("stop"), "ok\n");
    EXPECT_TRUE(other.running());
    EXPECT_FALSE(fs::exists(runtime / "windows-vpn.pid"));
}

// Each refusal must come back as the refusing core's own text: "error\n", the core's name, the
// configuration path and the JSON pointer of the fault. A refused start must leave nothing behind.
TEST(ControllerStandIn, AStartWithAConfigurationItsCoreRefusesAnswersTheCoresText) {
    World world;
    const fs::path runtime = world.layout.runtime_dir();
    Session session(world.layout);

    json::Value tun = fixture("reality-tun.json");
    set(tun, "/inbounds/0/interface_name", "tun0");
    test_support::write_bytes(runtime / "windows-vpn.json", json::to_text(tun));
    const std::string refused = session.request("start");
    EXPECT_TRUE(refused.starts_with("error\nsing-box: " + (runtime / "windows-vpn.json").string() +
                                    ": /inbounds/0/interface_name: "))
        << refused;

    // install_xhttp rewrites windows-vpn.json with a valid document, so the second refusal can
    // only come from the bridge configuration corrupted below.
    world.install_xhttp();
    json::Value bridge = fixture("xhttp-bridge.json");
    set(bridge, "/inbounds/0/settings/accounts/0/user", "admin");
    test_support::write_bytes(runtime / "windows-xray-bridge.json", json::to_text(bridge));
    const std::string bridge_refused = session.request("start");
    EXPECT_TRUE(bridge_refused.starts_with("error\nxray: ")) << bridge_refused;
    EXPECT_NE(bridge_refused.find("/inbounds/0/settings/accounts/0/user"), std::string::npos);

    for (const char* name : {"windows-vpn.pid", "windows-xray-bridge.pid"}) {
        EXPECT_FALSE(fs::exists(runtime / name)) << name;
    }
    EXPECT_FALSE(fs::exists(world.layout.adapter_marker()));
    EXPECT_FALSE(world.layout.tunnel_proxy_port().has_value());
    EXPECT_EQ(session.request("status"), "ok\ndisconnected\n");
}

TEST(ControllerStandIn, BothStatusPathsGiveOneStateOneAnswer) {
    Child running("/bin/sleep", {"60"});
    struct Case {
        const char* name;
        std::function<void(const fs::path& pid_file)> make;
        std::string served;
        std::uint32_t exit_code;
        std::string error;
    };
    // The running case pads the id with a space and CRLF, so both paths must trim. The unreadable
    // case makes a directory where the file should be. Its message is matched by prefix because
    // the read error's own text follows it.
    const Case cases[] = {
        {"no PID file", [](const fs::path&) {}, "ok\ndisconnected\n", 3, ""},
        {"a running process",
         [&](const fs::path& file) {
             test_support::write_bytes(file, " " + std::to_string(running.id()) + "\r\n");
         },
         "ok\nconnected\n", 0, ""},
        {"an ended process",
         [](const fs::path& file) {
             test_support::write_bytes(file, std::to_string(test_support::ended_process_id()));
         },
         "ok\ndisconnected\n", 3, ""},
        {"no process id", [](const fs::path& file) { test_support::write_bytes(file, "x"); },
         "error\nНекорректный windows-vpn.pid\n", 1, "Некорректный windows-vpn.pid\n"},
        {"unreadable", [](const fs::path& file) { fs::create_directories(file); },
         "error\nНе удалось прочитать windows-vpn.pid: ", 1,
         "Не удалось прочитать windows-vpn.pid: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::WindowsLayout layout;
        Session session(layout);
        // The file is prepared after the controller is already serving, so the status request must
        // read it at request time.
        c.make(layout.runtime_dir() / "windows-vpn.pid");
        const std::string served = session.request("status");
        const platform::Finished unelevated = unelevated_status(layout);
        EXPECT_TRUE(served.starts_with(c.served)) << served;
        EXPECT_EQ(unelevated.exit_code, c.exit_code);
        EXPECT_TRUE(unelevated.error.starts_with(c.error)) << unelevated.error;
        if (c.exit_code == 1) {
            EXPECT_EQ(served, "error\n" + unelevated.error);  // the same message both ways
        }
    }
}

}  // namespace
}  // namespace tovrin::standins::loopback
