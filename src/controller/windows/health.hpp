#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "controller/dependencies.hpp"

namespace tovrin::controller {

// What the connectivity probes through the tunnel have shown.
struct HealthState {
    std::optional<std::string> message;  // replaces the status message while set
    bool notified = false;      // "connection-degraded" or "startup-degraded" reported for this run
    std::uint8_t failures = 0;  // consecutive failed probes; stays at 255

    friend bool operator==(const HealthState&, const HealthState&) = default;
};

// The one health record of the process. Every access holds its mutex for that access only.
class SharedHealthState {
  public:
    HealthState get() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    template <class Update>
    auto update(Update&& update) {
        std::lock_guard lock(mutex_);
        return update(state_);
    }

  private:
    mutable std::mutex mutex_;
    HealthState state_;
};

extern SharedHealthState& HEALTH_STATE;

enum class ProbeOutcome {
    None,                // passed, nothing had been reported
    Recovered,           // passed after the connection had been reported unstable
    ProbeFailed,         // failed: one or two in a row
    ConnectionDegraded,  // failed: three or more in a row, reported now
    StillDegraded,       // failed: three or more in a row, reported before
};

// One probe: whether each of the two check endpoints answered 204, in their fixed order.
struct ProbeResults {
    bool gstatic = false;
    bool cloudflare = false;
};

// Applies one probe result to a record and tells what it means.
ProbeOutcome advance_health_state(HealthState& state, bool passed);

// Applies one probe result to HEALTH_STATE: it passed when either endpoint answered.
ProbeOutcome record_probe_result(ProbeResults results);

// Clears HEALTH_STATE: no message, not notified, no failures.
void reset_health_state();

// Marks HEALTH_STATE unstable after a failed start-up check: three failures, reported.
void mark_startup_degraded();

// The state of the tunnel as the page sees it.
struct VpnStatus {
    bool connected = false;
    std::string message;

    friend bool operator==(const VpnStatus&, const VpnStatus&) = default;
};

// The status for a connected flag: while connected, the health message if one is set, otherwise
// "Подключено"; while not connected, "Не подключено" whatever the record holds.
VpnStatus vpn_status_from_flag(bool connected);

// {"connected": ..., "message": ...}, in that order.
json::Record serialize_vpn_status(const VpnStatus& status);
inline void to_json(json::Record& out, const VpnStatus& status) {
    out = serialize_vpn_status(status);
}

// The log files of the runtime directory, and the size from which the log is rotated.
inline constexpr std::string_view HEALTH_LOG = "health-events.jsonl";
inline constexpr std::string_view PREVIOUS_HEALTH_LOG = "health-events.previous.jsonl";
inline constexpr std::uintmax_t HEALTH_LOG_ROTATION_SIZE = 1048576;

// Appends one event to the health log: {"cloudflare", "event", "gstatic", "server", "ts"}, the
// probe members only with results. A log of 1 MiB or more first becomes the previous log; when it
// cannot, the event is dropped, so the log never grows past 1 MiB and one line. Never fails:
// without a runtime directory, or on any file error, the event is dropped.
void record_health_event(const ConnectionDependencies& deps, std::string_view event,
                         std::optional<ProbeResults> results = std::nullopt);

}  // namespace tovrin::controller
