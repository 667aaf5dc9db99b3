#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "common/app_paths.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/timings.hpp"
#include "controller/connectivity.hpp"
#include "platform/platform.hpp"
#include "transport/xray_outbound.hpp"

namespace tovrin::controller {

// The process primitives the connection code uses. Each does what the platform does; tests
// override one to count or refuse calls; the test hooks answer the elevation prompt.
class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;

    virtual Result<platform::Finished> run_to_end(const platform::Command& command);
    virtual std::expected<std::optional<platform::Process>, std::uint32_t> launch_elevated(
        const std::filesystem::path& program, std::string_view parameters);
    virtual bool is_process_alive(std::uint32_t process_id);
    virtual std::uint32_t current_process_id();

    static ProcessRunner& system();
};

// Runs a task on the blocking pool; a task that is dropped without being run counts as one that
// did not complete. A caller therefore leaves its promise to the task alone: a dropped task
// breaks it, and a runner may also throw.
using BlockingRunner = std::function<void(std::function<void()>)>;

// Starts work on a thread that nobody joins (platform::start_detached_thread); on failure the work
// is destroyed unrun before it returns.
using ThreadStarter = std::function<Result<>(std::move_only_function<void()>)>;

// The default blocking runner: a thread of its own per task; run_on_thread_from takes its threads
// from `start`. A task that cannot have a thread is destroyed unrun before this returns, which
// breaks the promise it holds, so its caller learns at once that it did not complete.
void run_on_own_thread(std::function<void()> task);
void run_on_thread_from(const ThreadStarter& start, std::function<void()> task);

// What the connection code needs of the application: its paths, the clock, the timings, the
// processes and the connectivity-check endpoints. Copied into tasks, so it holds nothing that a
// copy could outlive.
struct ConnectionDependencies {
    AppPaths paths;
    const Clock* clock = &Clock::system();
    timings::Controller timings{};
    timings::Connectivity probe_timings{};
    ProcessRunner* processes = &ProcessRunner::system();
    BlockingRunner run_blocking = run_on_own_thread;
    ConnectivitySettings connectivity{};
    // Sets up the HTTP client of each connectivity check.
    http::Preparer prepare_client = http::prepare;
    // The running program's executable, whose file name the routing rules use.
    std::function<Result<std::filesystem::path>()> executable_path = platform::own_executable_path;
    // Free loopback ports and the name resolver, for the XHTTP bridge.
    transport::BridgeNetwork* bridge_network = &transport::BridgeNetwork::system();
    // Writing the tunnel core's configuration.
    files::FileOps* file_ops = &files::FileOps::system();
};

}  // namespace tovrin::controller
