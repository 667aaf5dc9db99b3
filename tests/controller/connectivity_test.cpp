/*
 * Checks the default connectivity settings: two HTTPS generate_204 endpoints in a fixed order, no
 * plain-HTTP fallback, no extra CA file, and the system tunnel route.
 */
#include "controller/connectivity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovrin::controller {
namespace {

TEST(ConnectivitySettings, DefaultsAreTheProductsPublicEndpointsReachedThroughTheSystem) {
    const ConnectivitySettings settings = connectivity_settings();
    EXPECT_EQ(settings.urls[0], "https://www.gstatic.com/generate_204");
    EXPECT_EQ(settings.urls[1], "https://cp.cloudflare.com/generate_204");
    EXPECT_FALSE(settings.plain_http);
    EXPECT_FALSE(settings.extra_ca_file);
    EXPECT_EQ(settings.tunnel_route, TunnelRoute::system);
}

}  // namespace
}  // namespace tovrin::controller
