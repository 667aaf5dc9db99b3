#include "controller/windows/connectivity_probe.hpp"

#include "common/json.hpp"
#include "controller/messages.hpp"
#include "controller/request/controller_request.hpp"
#include "controller/windows/controller_client.hpp"
#include "platform/platform.hpp"

namespace tovrin::controller {

namespace {

// One endpoint: a response with status 204. Every failure is a false result.
bool passes(const std::string& url, const http::Settings& settings, bool& client_failed) {
    auto response = http::get(url, settings);
    if (!response) {
        // Only a setup failure of the client is flagged; any other failure just marks this
        // endpoint as failed.
        client_failed = response.error().failure == http::Failure::setup;
        return false;
    }
    // Exactly 204 counts; a 200 or a redirect status fails.
    return response->status == 204;
}

}  // namespace

http::Settings connectivity_client_settings(const ConnectionDependencies& deps) {
    http::Settings settings;
    settings.connect_timeout = deps.probe_timings.connect_timeout;
    settings.total_timeout = deps.probe_timings.request_timeout;
    settings.user_agent = std::string(CONNECTIVITY_USER_AGENT);
    // No policy: a redirect is simply an answer other than 204.
    settings.redirects = nullptr;
    // The body is not read: a 204 has none, and any other answer fails anyway.
    settings.max_body = 0;
    settings.extra_ca_file = deps.connectivity.extra_ca_file;
    // Plain http URLs are allowed only when the configuration asks for them.
    settings.https_only = !deps.connectivity.plain_http;
    return settings;
}

std::optional<std::string> standin_tunnel_proxy(const WindowsResources& resources,
                                                ProcessRunner& processes) {
    std::filesystem::path file = resources.sing_box;
    // Appends rather than replacing the extension, so "core.exe" gives "core.exe.tunnel.json".
    file += ".tunnel.json";
    // A record of a pid and a port: anything longer, a link or a FIFO is no running core's.
    auto text = platform::read_regular_file(file, RECORD_FILE_LIMIT);
    if (!text) {
        return std::nullopt;
    }
    // Anything that is not a strictly parsed JSON object counts as no running core.
    auto record = json::parse_strict(*text);
    if (!record || !record->value.is_object()) {
        return std::nullopt;
    }
    const json::Value& value = record->value;
    const auto pid = json::as_unsigned(value.value("pid", json::Value()));
    const auto port = json::as_unsigned(value.value("port", json::Value()));
    // The pid must fit 32 bits, the port must lie in 1 to 65535 and the process must be alive;
    // port 70000 or a dead pid gives nothing.
    if (!pid || !port || *pid > UINT32_MAX || *port == 0 || *port > 65535 ||
        !processes.is_process_alive(static_cast<std::uint32_t>(*pid))) {
        return std::nullopt;
    }
    return "http://127.0.0.1:" + std::to_string(*port);
}

Result<ProbeResults> probe_internet(const ConnectionDependencies& deps) {
    http::Settings settings = connectivity_client_settings(deps);
    // On any other route no proxy is set and the requests take the system's normal path.
    if (deps.connectivity.tunnel_route == TunnelRoute::standin_proxy) {
        auto resources = resolve_windows_resources(deps.paths);
        std::optional<std::string> proxy =
            resources ? standin_tunnel_proxy(*resources, *deps.processes) : std::nullopt;
        if (!proxy) {
            // No tunnel core runs: nothing can go through the tunnel.
            return ProbeResults{};
        }
        settings.proxy = http::Proxy{std::move(*proxy), {}, {}};
    }
    // A client that cannot be prepared fails the whole probe before any request is sent.
    if (!deps.prepare_client(settings)) {
        return fail(std::string(messages::PROBE_CLIENT_FAILED));
    }

    bool client_failed = false;
    ProbeResults results;
    // The requests are sequential: the second starts after the first has returned, whatever its
    // result.
    results.gstatic = passes(deps.connectivity.urls[0], settings, client_failed);
    // A setup failure fails the probe as a whole instead of being reported as an endpoint down.
    if (client_failed) {
        return fail(std::string(messages::PROBE_CLIENT_FAILED));
    }
    results.cloudflare = passes(deps.connectivity.urls[1], settings, client_failed);
    if (client_failed) {
        return fail(std::string(messages::PROBE_CLIENT_FAILED));
    }
    return results;
}

Result<> check_internet_through_vpn(const ConnectionDependencies& deps) {
    auto results = probe_internet(deps);
    if (!results) {
        return std::unexpected(results.error());
    }
    // Either endpoint is enough: gstatic failing while cloudflare answers 204 still succeeds.
    if (!results->gstatic && !results->cloudflare) {
        return fail(std::string(messages::NO_INTERNET_THROUGH_VPN));
    }
    return {};
}

Result<VpnStatus> report_startup_degraded(const ConnectionDependencies& deps) {
    // Marked before the query, so the status returned carries the unstable message.
    mark_startup_degraded();
    record_health_event(deps, "startup-degraded");
    return query_vpn_status(deps);
}

Result<VpnStatus> run_connectivity_probe(const ConnectionDependencies& deps) {
    auto status = query_vpn_status(deps);
    // A failed query or a tunnel that is down is returned as is, with no probe and no event.
    if (!status || !status->connected) {
        return status;
    }
    auto results = probe_internet(deps);
    if (!results) {
        return std::unexpected(results.error());
    }
    // The "probe" event is logged on every probe; a change event follows only for the outcomes
    // that name one.
    record_health_event(deps, "probe", *results);
    switch (record_probe_result(*results)) {
        case ProbeOutcome::Recovered:
            record_health_event(deps, "recovered", *results);
            break;
        case ProbeOutcome::ProbeFailed:
            record_health_event(deps, "probe-failed", *results);
            break;
        case ProbeOutcome::ConnectionDegraded:
            record_health_event(deps, "connection-degraded", *results);
            break;
        // No change event when nothing changed or the record stays degraded.
        case ProbeOutcome::None:
        case ProbeOutcome::StillDegraded:
            break;
    }
    // Queried again so the answer reflects the health record just updated.
    return query_vpn_status(deps);
}

}  // namespace tovrin::controller
