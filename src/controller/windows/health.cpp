#include "controller/windows/health.hpp"

#include <chrono>
#include <system_error>

#include "controller/messages.hpp"
#include "controller/windows/resources.hpp"
#include "platform/platform.hpp"
#include "subscription/stored_subscription.hpp"

namespace tovrin::controller {

namespace {

namespace fs = std::filesystem;

// Rotation and appending of the health log, one writer at a time in this process: two
// rotations at once would delete the log the other had just moved aside.
std::mutex& HEALTH_LOG_LOCK = *new std::mutex();  // never destroyed: threads log until _exit

std::string selected_server_name(const AppPaths& paths) {
    auto stored = subscription::load_subscription(paths);
    if (!stored || !stored->has_value()) {
        return std::string(messages::UNKNOWN_SERVER);
    }
    auto server = subscription::find_selected_server(**stored);
    return server ? server->name : std::string(messages::UNKNOWN_SERVER);
}

std::uint64_t seconds_since_epoch(const Clock& clock) {
    const auto since = clock.system_now().time_since_epoch();
    if (since.count() < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

SharedHealthState& HEALTH_STATE = *new SharedHealthState();  // never destroyed, like the log lock

ProbeOutcome advance_health_state(HealthState& state, bool passed) {
    if (passed) {
        const bool was_notified = state.notified;
        state = HealthState{};
        return was_notified ? ProbeOutcome::Recovered : ProbeOutcome::None;
    }
    if (state.failures < 255) {
        ++state.failures;
    }
    if (state.failures < 3) {
        state.message = std::string(messages::HEALTH_CHECKING);
        return ProbeOutcome::ProbeFailed;
    }
    state.message = std::string(messages::HEALTH_UNSTABLE);
    if (state.notified) {
        return ProbeOutcome::StillDegraded;
    }
    state.notified = true;
    return ProbeOutcome::ConnectionDegraded;
}

ProbeOutcome record_probe_result(ProbeResults results) {
    const bool passed = results.gstatic || results.cloudflare;
    return HEALTH_STATE.update(
        [&](HealthState& state) { return advance_health_state(state, passed); });
}

void reset_health_state() {
    HEALTH_STATE.update([](HealthState& state) { state = HealthState{}; });
}

void mark_startup_degraded() {
    HEALTH_STATE.update([](HealthState& state) {
        state.failures = 3;
        state.notified = true;
        state.message = std::string(messages::HEALTH_UNSTABLE);
    });
}

VpnStatus vpn_status_from_flag(bool connected) {
    VpnStatus status;
    status.connected = connected;
    status.message = std::string(connected ? messages::CONNECTED : messages::NOT_CONNECTED);
    // The health of a tunnel speaks only while there is one: a record left from the last
    // connection must not tell a user whose tunnel is down that the VPN stays on.
    if (connected) {
        if (auto message = HEALTH_STATE.get().message) {
            status.message = std::move(*message);
        }
    }
    return status;
}

json::Record serialize_vpn_status(const VpnStatus& status) {
    json::Record record;
    record["connected"] = status.connected;
    record["message"] = status.message;
    return record;
}

void record_health_event(const ConnectionDependencies& deps, std::string_view event,
                         std::optional<ProbeResults> results) {
    auto resources = resolve_windows_resources(deps.paths);
    if (!resources) {
        return;
    }

    json::Value line = json::Value::object();
    line["ts"] = seconds_since_epoch(*deps.clock);
    line["event"] = event;
    line["server"] = selected_server_name(deps.paths);
    if (results) {
        line["gstatic"] = results->gstatic;
        line["cloudflare"] = results->cloudflare;
    }
    // The whole line in one write: lines of writers at the same moment never interleave.
    const std::string text = json::to_text(line) + "\n";

    const fs::path log = resources->runtime_dir / HEALTH_LOG;
    const fs::path previous = resources->runtime_dir / PREVIOUS_HEALTH_LOG;
    std::lock_guard lock(HEALTH_LOG_LOCK);
    std::error_code error;
    // The log's own size: a link in its place is neither followed nor rotated (nor appended to).
    const bool regular = fs::is_regular_file(fs::symlink_status(log, error));
    const auto size = regular ? fs::file_size(log, error) : 0;
    if (regular && !error && size >= HEALTH_LOG_ROTATION_SIZE) {
        fs::remove(previous, error);
        // A log that cannot be rotated (something not the program's, a directory with files,
        // holds the previous log's name) would grow without end: the event is dropped instead.
        if (!platform::rename_replacing(log, previous)) {
            return;
        }
    }
    (void)platform::append_line(log, text);
}

}  // namespace tovrin::controller
