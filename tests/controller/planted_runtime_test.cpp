// The connection commands with the real stand-ins, when something that is not what the program
// expects stands at a name in the runtime directory (or in its place): `vpn_status` and
// `start_vpn` answer within the controller's deadlines, with a clear error or a working tunnel,
// the files outside keep their bytes and modes, and memory stays bounded.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/numbers.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "controller/vpn_commands.hpp"
#include "controller/windows/controller_client.hpp"
#include "platform/platform.hpp"
#include "standin_tunnel.hpp"
#include "status_text.hpp"
#include "subscription/stored_subscription.hpp"
#include "subscription/subscription_body.hpp"
#include "support/planted.hpp"
#include "support/processes.hpp"
#include "support/windows_layout.hpp"
#include "test_vpn_server.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Planted;

const std::string VLESS_ID = "5b2f6c1e-8d4a-4c3b-9e7f-1a2b3c4d5e6f";
const std::string PASSWORD = "planted";

std::uint64_t resident_bytes() {
    const auto status = platform::read_file("/proc/self/status").value_or("");
    const auto at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6)) * 1024;
}

struct Case {
    std::string name;  // in the runtime directory; empty for the directory itself
    Planted planted;
    bool xhttp = false;
    std::string status;  // the answer of vpn_status before the connect
    std::string start;   // the answer of start_vpn
};

class PlantedRuntime : public ::testing::Test {
  protected:
    PlantedRuntime() {
        standins::VpnAccounts accounts;
        accounts.vless_users.push_back(*uuid::parse(VLESS_ID));
        accounts.hysteria2_passwords.push_back(PASSWORD);
        vpn_ = std::move(standins::TestVpnServer::start(std::move(accounts)).value());
        endpoint_ = std::move(standins::Generate204Server::start().value());
    }

    // The stored subscription of one server of each kind, the XHTTP one or the other selected.
    void store(const test_support::WindowsLayout& layout, bool xhttp) const {
        const std::string port = std::to_string(vpn_->port());
        auto body = subscription::parse_subscription_body(
            "hysteria2://" + PASSWORD + "@127.0.0.1:" + port + "/?sni=hy.example.com#hy\n" +
            "vless://" + VLESS_ID + "@127.0.0.1:" + port +
            "?security=reality&type=xhttp&sni=cdn.example.net&fp=chrome&pbk=K2&sid=ab&path=%2F"
            "#xhttp\n");
        ASSERT_TRUE(body.has_value()) << body.error().message;
        ASSERT_EQ(body->servers.size(), 2u);
        subscription::StoredSubscription record;
        record.subscription_url = "https://provider.example/sub";
        record.servers = body->servers;
        record.selected_server_id = body->servers[xhttp ? 1 : 0].id;
        ASSERT_TRUE(subscription::save_subscription(layout.paths(), record).has_value());
    }

    ConnectionDependencies deps(const test_support::WindowsLayout& layout) const {
        ConnectionDependencies deps{layout.paths()};
        deps.executable_path = [] { return Result<fs::path>("/opt/Tovrin VPN/tovrin.exe"); };
        reach_standin_tunnel(deps, *endpoint_);
        return deps;
    }

    // Stops the tunnel and ends the controller of this layout, so that the next case starts
    // with none of it.
    static void end_controller(const ConnectionDependencies& deps, const fs::path& runtime) {
        if (auto resources = resolve_windows_resources(deps.paths);
            resources && controller_is_ready(deps, *resources)) {
            (void)run_controller_command(deps, "stop");
        }
        if (const auto pid = controller_id(runtime)) {
            ::kill(static_cast<pid_t>(*pid), SIGKILL);
        }
    }

    // The controller of this layout, from its readiness record.
    static std::optional<std::uint32_t> controller_id(const fs::path& runtime) {
        const auto record = platform::read_regular_file(runtime / "windows-controller.ready", 64);
        const auto tokens = record ? text::trim_white_space(*record) : std::string_view();
        return parse_u32_decimal(tokens.substr(tokens.rfind(' ') + 1));
    }

    // First, so that it goes last: after it, nothing the test started runs.
    test_support::EndsWithTheTest ends_;
    std::unique_ptr<standins::TestVpnServer> vpn_;
    std::unique_ptr<standins::Generate204Server> endpoint_;
};

TEST_F(PlantedRuntime, StatusAndConnectAnswerWithinTheirDeadlinesAndTouchNothingOutside) {
    const std::string up = "connected: Подключено";
    const std::string down = "not connected: Не подключено";
    const std::string link = "Too many levels of symbolic links";
    const std::string pid_unreadable = "error: Не удалось прочитать windows-vpn.pid: ";
    const std::vector<Case> cases{
        // Not ready: the status asks the script unelevated, the connect launches a controller.
        {"windows-controller.ready", Planted::fifo, false, down, up},
        {"windows-controller.ready", Planted::oversized, false, down, up},
        {"windows-controller.ready", Planted::link_to_outside, false, down, up},
        // A directory the launch cannot delete, where the controller cannot write its record.
        {"windows-controller.ready", Planted::directory, false, down,
         "error: Системный контроллер завершился до запуска VPN"},
        // The controller cannot tell the tunnel's state, and says why; a start stops what the
        // PID files name and frees their names first.
        {"windows-vpn.pid", Planted::fifo, false, pid_unreadable + "not a regular file", up},
        {"windows-vpn.pid", Planted::oversized, false, pid_unreadable + "larger than 4096 bytes",
         up},
        {"windows-vpn.pid", Planted::link_to_outside, false, pid_unreadable + link, up},
        {"windows-vpn.pid", Planted::socket, false, pid_unreadable + "not a regular file", up},
        {"windows-vpn.pid", Planted::directory, false, pid_unreadable + "Is a directory", up},
        {"windows-xray-bridge.pid", Planted::fifo, true, down, up},
        {"windows-xray-bridge.pid", Planted::directory, true, down, up},
        // Every event is dropped; the tunnel comes up.
        {"health-events.jsonl", Planted::fifo, false, down, up},
        {"health-events.jsonl", Planted::link_to_outside, false, down, up},
        {"health-events.jsonl", Planted::hard_link, false, down, up},
        // Files the program writes are made new in place of whatever stood there.
        {"windows-vpn.json.tmp", Planted::fifo, false, down, up},
        {"windows-vpn.json.tmp", Planted::link_to_outside, false, down, up},
        {"windows-vpn.json.tmp", Planted::directory, false, down,
         "error: Не удалось создать конфигурацию: Is a directory"},
        {"windows-vpn.json", Planted::link_to_outside, false, down, up},
        {"windows-xray-bridge.json", Planted::link_to_outside, true, down, up},
        {"windows-xray-bridge.json", Planted::fifo, true, down, up},
        // Removed for a server on another transport, whatever it is.
        {"windows-xray-bridge.json", Planted::dangling_link, false, down, up},
        {"windows-xray-bridge.json", Planted::link_to_outside, false, down, up},
        {"windows-controller.command." + std::to_string(::getpid()), Planted::link_to_outside,
         false, down, up},
        // The directory itself.
        {"", Planted::link_to_directory, false, "error: Не удалось создать каталог VPN: " + link,
         "error: Не удалось создать каталог VPN: " + link},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.name.empty() ? std::string("the runtime directory") : c.name) + " as " +
                     std::string(test_support::planted_name(c.planted)));
        test_support::WindowsLayout layout;
        test_support::Outside outside;
        store(layout, c.xhttp);
        const ConnectionDependencies connection = deps(layout);
        const fs::path runtime = layout.runtime_dir();
        fs::create_directories(runtime.parent_path());
        if (!c.name.empty()) {
            fs::create_directory(runtime);
        }
        const fs::path at = c.name.empty() ? runtime : runtime / c.name;
        test_support::plant(c.planted, at, outside);

        test_support::reset_peak_memory();
        const std::uint64_t before = resident_bytes();
        std::string status;
        std::string start;
        // Each answers well within the request deadline and the readiness wait of a launch.
        const auto took_status =
            test_support::run_bounded([&] { status = describe(vpn_status(connection)); }, 12s, at);
        const auto took_start = test_support::run_bounded(
            [&] { start = describe(start_vpn(connection, "system", {})); }, 30s, at);
        EXPECT_TRUE(took_status.has_value()) << "vpn_status waited";
        EXPECT_TRUE(took_start.has_value()) << "start_vpn waited";
        EXPECT_LT(
            test_support::peak_memory_bytes() - std::min(before, test_support::peak_memory_bytes()),
            std::uint64_t{64} << 20);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(outside.changes(), "");
        if (c.planted == Planted::directory) {
            EXPECT_TRUE(test_support::kept_whole(at));
        }
        end_controller(connection, runtime);
    }
}

TEST_F(PlantedRuntime, StopEndsTheTunnelWhateverTakesTheStandInsRecordsMeanwhile) {
    const std::vector<Planted> kinds{Planted::fifo, Planted::link_to_device, Planted::directory,
                                     Planted::socket, Planted::zero_device};
    for (const char* name :
         {"windows-vpn.pid", "windows-xray-bridge.pid", "sing-box.exe.tunnel.json"}) {
        for (const Planted kind : kinds) {
            if (!test_support::can_plant(kind)) {
                continue;
            }
            SCOPED_TRACE(std::string(name) + " as " +
                         std::string(test_support::planted_name(kind)));
            test_support::WindowsLayout layout;
            test_support::Outside outside;
            store(layout, true);
            const ConnectionDependencies connection = deps(layout);
            const fs::path runtime = layout.runtime_dir();
            const fs::path at = std::string_view(name).ends_with(".pid")
                                    ? runtime / name
                                    : layout.windows_resources() / name;
            EXPECT_EQ(describe(start_vpn(connection, "system", {})), "connected: Подключено");
            const auto controller = controller_id(runtime);
            ASSERT_TRUE(controller.has_value());
            // The bridge and the tunnel core.
            const auto cores = test_support::descendants(*controller);
            EXPECT_EQ(cores.size(), 2u);
            fs::remove(at);
            test_support::plant(kind, at, outside);

            std::string stop;
            const auto took =
                test_support::run_bounded([&] { stop = describe(stop_vpn(connection)); }, 12s, at);
            ASSERT_TRUE(took.has_value()) << "stop_vpn waited";
            // Within the controller's own limits, well inside the request deadline.
            EXPECT_LT(*took, 8s);
            EXPECT_EQ(stop, "not connected: Не подключено");
            for (const std::uint32_t core : cores) {
                EXPECT_FALSE(platform::is_process_alive(core)) << core;
            }
            // The controller still serves, and ends when it is ended.
            EXPECT_EQ(describe(vpn_status(connection)), "not connected: Не подключено");
            end_controller(connection, runtime);
            EXPECT_TRUE(test_support::eventually(
                [&] { return !platform::is_process_alive(*controller); }, 5s));
            EXPECT_EQ(outside.changes(), "");
            if (kind == Planted::directory) {
                EXPECT_TRUE(test_support::kept_whole(at));
            }
        }
    }
}

}  // namespace
}  // namespace tovrin::controller
