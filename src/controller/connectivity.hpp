#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the program checks that the internet answers: the connectivity probe through the tunnel
// and the node checks through each server.
namespace tovrin::controller {

// The two public connectivity-check endpoints, in their fixed order; each answers a GET of
// /generate_204 with status 204 and no body. The health log calls the first one's result
// "gstatic" and the second one's "cloudflare".
inline constexpr std::array<std::string_view, 2> CONNECTIVITY_CHECK_URLS = {
    "https://www.gstatic.com/generate_204",
    "https://cp.cloudflare.com/generate_204",
};

// How the checks reach the internet through the tunnel.
enum class TunnelRoute {
    // The system's: the TUN interface takes the program's own traffic, so a request needs no
    // proxy of its own.
    system,
    // Test builds on a machine without a TUN device: the stand-in tunnel core serves an HTTP
    // proxy in the interface's place and names its port in `<sing-box path>.tunnel.json`; a
    // request goes through that proxy, and without a running tunnel core it cannot go at all.
    standin_proxy,
};

// The endpoints and their trust. The defaults are the product's values.
struct ConnectivitySettings {
    std::array<std::string, 2> urls{std::string(CONNECTIVITY_CHECK_URLS[0]),
                                    std::string(CONNECTIVITY_CHECK_URLS[1])};
    // An authority trusted besides the system's.
    std::optional<std::filesystem::path> extra_ca_file;
    // Whether the endpoints may be plain http URLs (local test endpoints); otherwise only https
    // is requested.
    bool plain_http = false;
    TunnelRoute tunnel_route = TunnelRoute::system;

    friend bool operator==(const ConnectivitySettings&, const ConnectivitySettings&) = default;
};

// The settings the program runs with: the product's. Whole-program test builds put local ones
// in their place through the application's instrumentation.
ConnectivitySettings connectivity_settings();

}  // namespace tovrin::controller
