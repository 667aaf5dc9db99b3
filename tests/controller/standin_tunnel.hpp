#pragma once

#include <chrono>

#include "controller/dependencies.hpp"
#include "test_vpn_server.hpp"

namespace tovrin::controller {

// Points a connect at the stand-in controller's tunnel: short waits for the controller, and the
// connectivity checks sent through the stand-in proxy to a local endpoint over plain HTTP.
inline void reach_standin_tunnel(ConnectionDependencies& deps,
                                 const standins::Generate204Server& endpoint) {
    using namespace std::chrono_literals;
    deps.timings.readiness_interval = 10ms;
    deps.timings.request_deadline = 10s;
    deps.connectivity.urls = {endpoint.url(), endpoint.url()};
    deps.connectivity.plain_http = true;
    deps.connectivity.tunnel_route = TunnelRoute::standin_proxy;
    deps.probe_timings.connect_timeout = 2s;
    deps.probe_timings.request_timeout = 4s;
}

}  // namespace tovrin::controller
