#pragma once

// The node-check status table: what the page shows of the current or last run, the flag of the
// one run slot, and the operations by which the run and the checks change them.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "node_checks/cancel_flag.hpp"
#include "subscription/subscription_view.hpp"

namespace tovrin::node_checks {

enum class CheckState { queued, checking, reachable, no_response, error, cancelled };

// The state as the page spells it: "queued", "checking", "reachable", "no_response", "error",
// "cancelled".
std::string_view state_text(CheckState state);

// One server's entry in the current (or last) run.
struct NodeCheckEntry {
    std::string server_id;
    CheckState state = CheckState::queued;
    std::optional<std::uint64_t> latency_ms;  // the faster successful probe; only when reachable
    std::optional<std::uint64_t> checked_at;  // ms since 1970 of the last final result

    friend bool operator==(const NodeCheckEntry&, const NodeCheckEntry&) = default;
};

// The answer of check_nodes and node_check_status.
struct NodeCheckState {
    bool running = false;
    std::vector<NodeCheckEntry> results;

    friend bool operator==(const NodeCheckState&, const NodeCheckState&) = default;
};

// JSON in declared key order, absent values as null: {"serverId","state","latencyMs",
// "checkedAt"} and {"running","results"}.
void to_json(json::Record& out, const NodeCheckEntry& entry);
void to_json(json::Record& out, const NodeCheckState& state);

// The table: replaced as a whole when a run starts, changed entry by entry during it, kept
// after it. Held only for one short update or copy, and never together with the probe registry.
// A holder that fails leaves the list as it was for the next one.
struct NodeCheckTable {
    std::mutex mutex;
    std::vector<NodeCheckEntry> entries;
};
extern NodeCheckTable& NODE_CHECKS;

// A run holds the single run slot.
inline std::atomic<bool> NODE_CHECKS_RUNNING{false};

// One queued entry per target, in target order.
std::vector<NodeCheckEntry> queued_node_checks(
    std::span<const subscription::NodeCheckTarget> targets);

// Replaces the whole table.
void replace_node_checks(std::vector<NodeCheckEntry> entries);

// Changes the first entry with this server id; nothing when there is none. Final results
// (reachable, no_response, error) are stamped with the wall-clock time (0 before 1970); queued,
// checking and cancelled keep the stamp they had.
void set_node_check_state(std::string_view server_id, CheckState state,
                          std::optional<std::uint64_t> latency_ms,
                          const Clock& clock = Clock::system());

// A snapshot: the run flag, read just before the table is copied.
NodeCheckState node_check_status();

// The end of a run: every entry still queued or checking becomes cancelled, and the run slot is
// released under the table's lock.
void end_node_check_run();

// Ends the run exactly once: explicitly, or when it is destroyed on any other way out.
class NodeCheckRunGuard {
  public:
    NodeCheckRunGuard() = default;
    NodeCheckRunGuard(const NodeCheckRunGuard&) = delete;
    NodeCheckRunGuard& operator=(const NodeCheckRunGuard&) = delete;
    ~NodeCheckRunGuard() { end(); }

    void end() {
        if (armed_) {
            armed_ = false;
            end_node_check_run();
        }
    }

  private:
    bool armed_ = true;
};

}  // namespace tovrin::node_checks
