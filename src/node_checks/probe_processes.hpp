#pragma once

// The desktop side of the probe processes: each node check runs its throw-away core in a second
// copy of this program in node-probe mode (node_probe.hpp), registered here from its start until
// it is finished. Closing a probe process's input pipe is the one signal that ends it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

namespace tovrin::node_checks {

// The largest profile a probe process is given (its line feed not counted).
inline constexpr std::size_t MAX_PROFILE_BYTES = 65535;

// One running probe process: its id (a random UUID), the process, and its input pipe, which
// stays open while the entry exists. Its output and error streams go nowhere.
struct ProbeEntry {
    std::string id;
    platform::Process child;
};

// The running probe processes. Entries are appended; one is removed by moving the last into its
// place. Finishing a probe keeps the registry locked while the probe process is waited for.
struct ProbeRegistry {
    std::mutex mutex;
    std::vector<ProbeEntry> entries;
};
extern ProbeRegistry& PROBE_REGISTRY;

// How a probe process is started: this program's own executable, and the process start.
struct ProbeLauncher {
    std::function<Result<std::filesystem::path>()> own_executable = platform::own_executable_path;
    std::function<Result<platform::Process>(const platform::Command&)> start =
        platform::Process::start;
};

// Starts a probe process for the core "xray" (is_xray) or "sing-box" at `core_path`, hands it
// the profile as one line on its input, registers it and gives its id. The profile goes only to
// that pipe, never to the command line.
Result<std::string> spawn_probe(bool is_xray, const std::filesystem::path& core_path,
                                const json::Value& profile, const ProbeLauncher& launcher = {});

// Whether the probe process registered under `id` has ended, without waiting; nothing when no
// probe has that id.
std::optional<Result<platform::Process::State>> probe_state(const std::string& id);

// The process id of the probe process registered under `id`, when there is one.
std::optional<std::uint32_t> probe_process_id(const std::string& id);

// Stops and forgets the probe process registered under `id`: closes its input and waits, without
// a limit, until it has ended. Nothing when there is none.
void finish_probe(const std::string& id);

// At exit: sets the node-check cancel flag, then finishes every registered probe process in
// turn.
void cancel_all_probes();

// The number of registered probe processes.
std::size_t probe_count();

}  // namespace tovrin::node_checks
