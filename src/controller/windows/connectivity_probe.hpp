#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/http.hpp"
#include "controller/dependencies.hpp"
#include "controller/windows/health.hpp"
#include "controller/windows/resources.hpp"

// Whether the internet answers through the tunnel: ordinary requests of this process to the two
// connectivity-check endpoints, which the tunnel carries because every routing mode routes the
// program's own executable through it.
namespace tovrin::controller {

inline constexpr std::string_view CONNECTIVITY_USER_AGENT =
    "TovrinVPN-Desktop/0.1 connectivity-check";

// The client settings of one check: the probe timings, the User-Agent, no redirects followed, no
// body read, the system's proxy behaviour (or, on the stand-in tunnel route, its proxy).
http::Settings connectivity_client_settings(const ConnectionDependencies& deps);

// The proxy that the running stand-in tunnel core serves in the TUN interface's place, as
// "http://127.0.0.1:<port>" from `<sing-box path>.tunnel.json`; nothing without a running
// tunnel core (a killed core leaves its file behind, so the process it names must run).
std::optional<std::string> standin_tunnel_proxy(const WindowsResources& resources,
                                                ProcessRunner& processes);

// One probe: each endpoint in order, the second also when the first passed, never both at once;
// an endpoint passes when it answers 204. Fails only when the HTTP client cannot be made.
Result<ProbeResults> probe_internet(const ConnectionDependencies& deps);

// Succeeds when at least one endpoint answered 204. Touches neither the health record nor the
// log.
Result<> check_internet_through_vpn(const ConnectionDependencies& deps);

// After a start-up check that failed: the health record says unstable, "startup-degraded" is
// logged, and the fresh status (which carries the message) is returned.
Result<VpnStatus> report_startup_degraded(const ConnectionDependencies& deps);

// One watchdog probe: nothing but the status while the tunnel is down; while it is up, the probe,
// its "probe" event, its effect on the health record with the event of the change, and the
// status queried again.
Result<VpnStatus> run_connectivity_probe(const ConnectionDependencies& deps);

}  // namespace tovrin::controller
