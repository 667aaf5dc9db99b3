#include "node_checks/probe_processes.hpp"

#include <exception>
#include <utility>

#include "common/uuid.hpp"
#include "node_checks/cancel_flag.hpp"
#include "node_checks/messages.hpp"
#include "node_checks/node_probe.hpp"

namespace tovrin::node_checks {

namespace {

// The profile as compact JSON text; nothing when it holds text that is not UTF-8.
std::optional<std::string> serialise(const json::Value& profile) {
    try {
        return profile.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Ends a probe process that was taken out of the registry: its input closes, then it is waited
// for. Its exit status and any wait failure do not matter.
void stop(ProbeEntry& entry) {
    entry.child.close_input();
    (void)entry.child.wait();
}

}  // namespace

// Never destroyed: the exit clean-up may use it while the process ends.
ProbeRegistry& PROBE_REGISTRY = *new ProbeRegistry;

Result<std::string> spawn_probe(bool is_xray, const std::filesystem::path& core_path,
                                const json::Value& profile, const ProbeLauncher& launcher) {
    const std::optional<std::string> line = serialise(profile);
    if (!line) {
        return fail(std::string(messages::PREPARE_FAILED));
    }
    if (line->size() > MAX_PROFILE_BYTES) {
        return fail(std::string(messages::PROFILE_TOO_LARGE));
    }
    auto program = launcher.own_executable();
    if (!program) {
        return fail(std::string(messages::NO_PROBE_MODULE));
    }

    platform::Command command;
    command.program = *program;
    command.arguments = {std::string(NODE_PROBE_SWITCH), is_xray ? "xray" : "sing-box",
                         core_path.string()};
    command.input = platform::Stdio::pipe;
    command.no_window = true;
    auto child = launcher.start(command);
    if (!child) {
        return fail(std::string(messages::PROBE_START_FAILED));
    }

    std::string id = uuid::new_v4();
    if (!child->has_input()) {
        // Nothing could ever tell it to stop: it is ended here rather than left running.
        (void)child->kill();
        (void)child->wait();
        return fail(std::string(messages::PROFILE_HANDOVER_FAILED));
    }

    bool written = child->write_input(*line, false).has_value();
    if (written) {
        written = child->write_input("\n", false).has_value();
    }
    {
        std::lock_guard lock(PROBE_REGISTRY.mutex);
        PROBE_REGISTRY.entries.push_back(ProbeEntry{id, std::move(*child)});
    }
    if (!written) {
        finish_probe(id);
        return fail(std::string(messages::PREPARE_FAILED));
    }
    return id;
}

std::optional<Result<platform::Process::State>> probe_state(const std::string& id) {
    std::lock_guard lock(PROBE_REGISTRY.mutex);
    for (ProbeEntry& entry : PROBE_REGISTRY.entries) {
        if (entry.id == id) {
            return entry.child.poll();
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> probe_process_id(const std::string& id) {
    std::lock_guard lock(PROBE_REGISTRY.mutex);
    for (const ProbeEntry& entry : PROBE_REGISTRY.entries) {
        if (entry.id == id) {
            return entry.child.id();
        }
    }
    return std::nullopt;
}

void finish_probe(const std::string& id) {
    std::lock_guard lock(PROBE_REGISTRY.mutex);
    std::vector<ProbeEntry>& entries = PROBE_REGISTRY.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].id != id) {
            continue;
        }
        ProbeEntry entry = std::move(entries[i]);
        if (i + 1 != entries.size()) {
            entries[i] = std::move(entries.back());
        }
        entries.pop_back();
        stop(entry);
        return;
    }
}

void cancel_all_probes() {
    NODE_CHECKS_CANCELLED.exchange(true);
    std::lock_guard lock(PROBE_REGISTRY.mutex);
    std::vector<ProbeEntry> entries = std::move(PROBE_REGISTRY.entries);
    PROBE_REGISTRY.entries.clear();
    for (ProbeEntry& entry : entries) {
        stop(entry);
    }
}

std::size_t probe_count() {
    std::lock_guard lock(PROBE_REGISTRY.mutex);
    return PROBE_REGISTRY.entries.size();
}

}  // namespace tovrin::node_checks
