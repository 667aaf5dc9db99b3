// The check of one reachable server beside its floor: the same stand-in core started bare with
// the same profile, waited for on its port, and one connectivity request sent through it. The
// check adds the probe process (a second copy of a program in node-probe mode), the two
// requests at once instead of one, and the hand-over and stopping of the probe.
//
// Two probe programs are measured: the node-probe entry alone (tovrin_node_probe_program), which
// shows the check's own work, and the desktop program itself, which is what a user's check runs;
// the desktop program once more with the floor's pause between port attempts.
//
// Built with the tests; for figures use an optimised build, e.g.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_TESTS=ON
//   cmake --build build/bench --target tovrin_bench_node_checks
//   build/bench/tests/bench/tovrin_bench_node_checks --benchmark_repetitions=10
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "net.hpp"
#include "node_checks/check_node.hpp"
#include "node_checks/probe_profiles.hpp"
#include "node_checks/status_table.hpp"
#include "platform/platform.hpp"
#include "support/windows_layout.hpp"
#include "test_vpn_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;
using namespace std::chrono_literals;

const std::string PASSWORD = "bench-password";

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "node_check_bench: %s\n", what.c_str());
    std::exit(1);
}

struct World {
    World() {
        standins::VpnAccounts accounts;
        accounts.hysteria2_passwords.push_back(PASSWORD);
        auto server = standins::TestVpnServer::start(std::move(accounts));
        auto one = standins::Generate204Server::start();
        auto two = standins::Generate204Server::start();
        if (!server || !one || !two) {
            give_up("the loopback servers did not start");
        }
        vpn = std::move(*server);
        first = std::move(*one);
        second = std::move(*two);
        outbound = json::Value::parse(R"({
            "type": "hysteria2", "tag": "selected-app-vpn", "server": "127.0.0.1",
            "tls": {"enabled": true, "server_name": "hy.example.com"}})");
        outbound["server_port"] = std::uint64_t{vpn->port()};
        outbound["password"] = PASSWORD;
    }

    node_checks::NodeCheckContext context(const fs::path& probe_program) const {
        node_checks::NodeCheckContext result;
        const fs::path resources = layout.resource_dir();
        result.resolve_resource = [resources](std::string_view relative) {
            return Result<fs::path>(resources / relative);
        };
        result.endpoints = {first->url(), second->url()};
        result.launcher.own_executable = [probe_program] {
            return Result<fs::path>(probe_program);
        };
        return result;
    }

    test_support::WindowsLayout layout;
    std::unique_ptr<standins::TestVpnServer> vpn;
    std::unique_ptr<standins::Generate204Server> first;
    std::unique_ptr<standins::Generate204Server> second;
    json::Value outbound;
};

void check_once(const World& world, const node_checks::NodeCheckContext& context) {
    const subscription::NodeCheckTarget target{"server-1", world.outbound};
    node_checks::replace_node_checks(node_checks::queued_node_checks(std::span(&target, 1)));
    node_checks::check_node(target, context);
    const auto state = node_checks::node_check_status();
    if (state.results.empty() || state.results[0].state != node_checks::CheckState::reachable) {
        give_up("the server was not reachable");
    }
}

// `pause`: the port wait's pause after a refused attempt; the product's own is 40 ms, the floor's
// 1 ms, so that the two rows with a 1 ms pause show what the check costs beyond the pause.
void BM_CheckNode(benchmark::State& state, const fs::path& probe_program,
                  std::chrono::milliseconds pause) {
    World world;
    auto context = world.context(probe_program);
    context.timings.port_wait_pause = pause;
    for (auto _ : state) {
        check_once(world, context);
    }
}
BENCHMARK_CAPTURE(BM_CheckNode, probe_entry, fs::path(TOVRIN_PROBE_PROGRAM), 40ms)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CheckNode, desktop_program, fs::path(TOVRIN_PRODUCT_EXE), 40ms)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CheckNode, desktop_program_1ms_pause, fs::path(TOVRIN_PRODUCT_EXE), 1ms)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor: the core started with the profile on its input, its port waited for as the check
// waits for it, one request through it, and the core stopped.
void BM_BareCoreAndOneRequest(benchmark::State& state) {
    World world;
    const fs::path core = world.layout.windows_resources() / "sing-box.exe";
    for (auto _ : state) {
        auto port = standins::net::free_loopback_port();
        if (!port) {
            give_up("no free port");
        }
        const std::string password = uuid::new_v4();
        auto profile = node_checks::probe_profile(world.outbound, *port, password);
        if (!profile) {
            give_up(profile.error().message);
        }
        platform::Command command;
        command.program = core;
        command.arguments = {"run", "-c", "stdin"};
        command.input = platform::Stdio::pipe;
        auto process = platform::Process::start(command);
        if (!process || !process->write_input(json::to_text(profile->config), true)) {
            give_up("the core did not start");
        }
        process->close_input();
        const auto address = standins::net::loopback_address("127.0.0.1", *port);
        while (!standins::net::connect_to(*address, 30ms)) {
            std::this_thread::sleep_for(1ms);
        }
        http::Settings settings;
        settings.https_only = false;
        settings.read_body = false;
        settings.proxy =
            http::Proxy{"http://127.0.0.1:" + std::to_string(*port), "tovrin", password};
        auto response = http::get(world.first->url(), settings);
        if (!response || response->status != 204) {
            give_up("the request through the core failed");
        }
        (void)process->terminate();
        (void)process->wait();
    }
}
BENCHMARK(BM_BareCoreAndOneRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
