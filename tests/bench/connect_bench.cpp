// The connect sequence against the stand-ins without delays, beside its floor: the same process
// starts and controller exchanges done bare (the cores' checks of prepared configurations, the
// "start" and "status" exchanges with the ready controller). The difference is the program's
// own work: the subscription, the configurations, the files, the name checks, the health log
// and, for XHTTP, the check of the bridge port's owner. The tunnel is stopped between runs,
// outside the measured time.
//
// Built with the tests; for figures use an optimised build, e.g.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_TESTS=ON
//   cmake --build build/bench --target tovrin_bench_connect
//   build/bench/tests/bench/tovrin_bench_connect
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "controller/windows/connect.hpp"
#include "controller/windows/controller_client.hpp"
#include "controller/windows/resources.hpp"
#include "platform/platform.hpp"
#include "subscription/stored_subscription.hpp"
#include "support/windows_layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovrin;
using namespace std::chrono_literals;

const std::string VLESS_ID = "8a3b0f0e-5d2c-4b7a-9e1f-6c4d2a8b0e13";

json::Value outbound(bool xhttp) {
    json::Value value = json::Value::parse(R"({
        "type": "vless", "tag": "selected-app-vpn", "server": "127.0.0.1",
        "tls": {"enabled": true, "server_name": "www.example.com",
                "utls": {"enabled": true, "fingerprint": "chrome"},
                "reality": {"enabled": true,
                            "public_key": "k8mV0aM0wQ3dEJ1u2j3P4r5s6t7u8v9w0x1y2z3A4B8",
                            "short_id": "6ba85179"}}})");
    value["server_port"] = std::uint64_t{443};
    value["uuid"] = VLESS_ID;
    if (xhttp) {
        value["transport"] =
            json::Value::parse(R"({"type":"xhttp","path":"/","host":"","mode":"auto","extra":{}})");
    } else {
        value["flow"] = "xtls-rprx-vision";
    }
    return value;
}

[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "connect_bench: %s\n", what.c_str());
    std::exit(1);
}

// The stand-ins laid out, one stored server, and a controller that is ready.
struct World {
    explicit World(bool xhttp) {
        deps.executable_path = [] {
            return Result<fs::path>("/opt/Tovrin VPN/quelmoravpn-desktop.exe");
        };
        subscription::StoredSubscription record;
        record.subscription_url = "https://provider.example/sub";
        record.servers.push_back({"server-1", "Сервер", "VLESS Reality", outbound(xhttp)});
        record.selected_server_id = "server-1";
        if (!subscription::save_subscription(layout.paths(), record)) {
            give_up("cannot store the subscription");
        }
        auto resolved = controller::resolve_windows_resources(layout.paths());
        if (!resolved) {
            give_up(resolved.error().message);
        }
        resources = *resolved;
        stop();  // launches the controller
    }
    ~World() { stop(); }

    void stop() {
        if (auto stopped = controller::run_controller_command(deps, "stop"); !stopped) {
            give_up(stopped.error().message);
        }
    }

    test_support::WindowsLayout layout;
    controller::ConnectionDependencies deps{layout.paths()};
    controller::WindowsResources resources;
};

void run_check(const fs::path& program, std::vector<std::string> arguments) {
    platform::Command command;
    command.program = program;
    command.arguments = std::move(arguments);
    command.output = platform::Stdio::pipe;
    command.error = platform::Stdio::pipe;
    auto finished = platform::run_to_end(command);
    if (!finished || finished->exit_code != 0) {
        give_up("a core refused its configuration");
    }
}

void BM_ConnectVpn(benchmark::State& state) {
    World world(state.range(0) != 0);
    for (auto _ : state) {
        auto status = controller::connect_vpn(world.deps, "system", {});
        if (!status || !status->connected) {
            give_up(status ? "not connected" : status.error().message);
        }
        state.PauseTiming();
        world.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectVpn)
    ->ArgName("xhttp")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ProcessesAndExchangesBare(benchmark::State& state) {
    const bool xhttp = state.range(0) != 0;
    World world(xhttp);
    // The configurations a connect would write, in place once.
    if (auto status = controller::connect_vpn(world.deps, "system", {}); !status) {
        give_up(status.error().message);
    }
    world.stop();
    const controller::WindowsResources& r = world.resources;
    for (auto _ : state) {
        if (xhttp) {
            run_check(r.xray, {"run", "-test", "-c", r.bridge_config.string()});
        }
        run_check(r.sing_box, {"check", "-c", r.vpn_config.string()});
        if (!controller::send_controller_command(world.deps, r, "start")) {
            give_up("start");
        }
        if (!controller::send_controller_command(world.deps, r, "status")) {
            give_up("status");
        }
        state.PauseTiming();
        world.stop();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProcessesAndExchangesBare)
    ->ArgName("xhttp")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
