/*
 * Keeps the process-wide table of node-check results behind NODE_CHECKS.mutex and turns it into
 * the page's JSON. A run fills the table with queued entries through replace_node_checks, and
 * checks move single entries with set_node_check_state. end_node_check_run turns whatever is still
 * queued or checking into cancelled. node_check_status takes a copy of the table together with the
 * running flag.
 */
#include "node_checks/status_table.hpp"

#include <chrono>
#include <utility>

namespace tovrin::node_checks {

namespace {

std::uint64_t unix_millis(const Clock& clock) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        clock.system_now().time_since_epoch());
    // A clock before the Unix epoch gives 0, not a wrapped huge value.
    return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

json::Record optional_number(const std::optional<std::uint64_t>& value) {
    // An empty value becomes JSON null, so latencyMs and checkedAt are always written.
    return value ? json::Record(*value) : json::Record(nullptr);
}

}  // namespace

// Never destroyed: checks and the exit clean-up may use it until the process ends.
NodeCheckTable& NODE_CHECKS = *new NodeCheckTable;

std::string_view state_text(CheckState state) {
    switch (state) {
        case CheckState::queued:
            return "queued";
        case CheckState::checking:
            return "checking";
        case CheckState::reachable:
            return "reachable";
        case CheckState::no_response:
            return "no_response";
        case CheckState::error:
            return "error";
        case CheckState::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the listed states.
    return "error";
}

void to_json(json::Record& out, const NodeCheckEntry& entry) {
    out = json::Record::object();
    out["serverId"] = entry.server_id;
    out["state"] = state_text(entry.state);
    out["latencyMs"] = optional_number(entry.latency_ms);
    out["checkedAt"] = optional_number(entry.checked_at);
}

void to_json(json::Record& out, const NodeCheckState& state) {
    out = json::Record::object();
    out["running"] = state.running;
    json::Record results = json::Record::array();
    for (const NodeCheckEntry& entry : state.results) {
        json::Record item;
        to_json(item, entry);
        results.push_back(std::move(item));
    }
    out["results"] = std::move(results);
}

std::vector<NodeCheckEntry> queued_node_checks(
    std::span<const subscription::NodeCheckTarget> targets) {
    std::vector<NodeCheckEntry> entries;
    // One queued entry per target, in target order; duplicate ids give duplicate entries.
    entries.reserve(targets.size());
    for (const subscription::NodeCheckTarget& target : targets) {
        entries.push_back(
            NodeCheckEntry{target.id, CheckState::queued, std::nullopt, std::nullopt});
    }
    return entries;
}

void replace_node_checks(std::vector<NodeCheckEntry> entries) {
    std::lock_guard lock(NODE_CHECKS.mutex);
    NODE_CHECKS.entries = std::move(entries);
}

void set_node_check_state(std::string_view server_id, CheckState state,
                          std::optional<std::uint64_t> latency_ms, const Clock& clock) {
    std::lock_guard lock(NODE_CHECKS.mutex);
    // Only the first entry with this id changes; an unknown id changes nothing.
    for (NodeCheckEntry& entry : NODE_CHECKS.entries) {
        if (entry.server_id != server_id) {
            continue;
        }
        entry.state = state;
        entry.latency_ms = latency_ms;
        // Only reachable, no_response and error stamp checkedAt. The other states keep the earlier
        // stamp, while latencyMs is overwritten, even to empty.
        if (state != CheckState::queued && state != CheckState::checking &&
            state != CheckState::cancelled) {
            entry.checked_at = unix_millis(clock);
        }
        return;
    }
}

NodeCheckState node_check_status() {
    NodeCheckState state;
    // The flag is read before the table lock is taken, so the flag and the table are not one
    // atomic snapshot.
    state.running = NODE_CHECKS_RUNNING.load();
    std::lock_guard lock(NODE_CHECKS.mutex);
    state.results = NODE_CHECKS.entries;
    return state;
}

void end_node_check_run() {
    std::lock_guard lock(NODE_CHECKS.mutex);
    for (NodeCheckEntry& entry : NODE_CHECKS.entries) {
        if (entry.state == CheckState::queued || entry.state == CheckState::checking) {
            entry.state = CheckState::cancelled;
        }
    }
    // The flag is cleared while the table lock is still held, after every unfinished entry has
    // been cancelled.
    NODE_CHECKS_RUNNING.exchange(false);
}

}  // namespace tovrin::node_checks
