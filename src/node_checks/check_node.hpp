#pragma once

// The check of one server: a throw-away core on a free loopback port, run by a probe process,
// and two connectivity requests through it. Every outcome becomes the server's state in the
// status table; nothing is returned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "node_checks/check_port.hpp"
#include "node_checks/probe_processes.hpp"
#include "node_checks/timings.hpp"
#include "subscription/subscription_view.hpp"

namespace tovrin::node_checks {

// What a check needs of the application.
struct NodeCheckContext {
    // The full path of a shipped file named relative to the resource directory; it need not
    // exist.
    std::function<Result<std::filesystem::path>(std::string_view relative)> resolve_resource;
    // The two connectivity-check URLs, in their fixed order.
    std::vector<std::string> endpoints;
    // Certificate authorities trusted besides the system's (test builds only).
    std::optional<std::filesystem::path> extra_ca_file;
    NodeCheckTimings timings{};
    ProbeLauncher launcher{};
    // Reserves the check's loopback port.
    ListenerOpener open_listener = [] { return platform::LoopbackListener::open(); };
    const Clock* clock = &Clock::system();
    // Sets up the HTTP client of the check's requests.
    http::Preparer prepare_client = http::prepare;
};

// The HTTP client of a check's requests: every request through the core's proxy on
// 127.0.0.1:`port` with the user "tovrin" and the check's password, nothing of the
// environment's proxy settings, no redirects, no User-Agent or other header of the library's
// own, the check's time limits, and the answer's body never read. "Не удалось подготовить
// проверку" when it cannot be set up.
Result<http::Settings> probe_client(std::uint16_t port, const std::string& password,
                                    const NodeCheckContext& context);

// One request: the whole milliseconds from just before it was made until the answer's head
// arrived (at least 1) when the answer's status is 204; nothing for any other answer or a
// failure. `stop` breaks it off.
std::optional<std::uint64_t> probe_url(const http::Settings& client, const std::string& url,
                                       const std::function<bool()>& stop, const Clock& clock);

// Checks one server and records its outcome: checking, then reachable (with the faster
// latency), no_response, error or cancelled. Returns at once, leaving the entry queued, when the
// run is already cancelled. Ends within the check limit plus the time to stop the probe
// process, and about 50 ms after a cancel; the probe process has always ended before the entry
// leaves checking.
void check_node(const subscription::NodeCheckTarget& target, const NodeCheckContext& context);

}  // namespace tovrin::node_checks
