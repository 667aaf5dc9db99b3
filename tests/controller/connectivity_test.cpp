#include "controller/connectivity.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

namespace tovrin::controller {
namespace {

TEST(ConnectivitySettings, DefaultsAreTheProductsPublicEndpointsReachedThroughTheSystem) {
    const ConnectivitySettings settings;
    EXPECT_EQ(settings.urls[0], "https://www.gstatic.com/generate_204");
    EXPECT_EQ(settings.urls[1], "https://cp.cloudflare.com/generate_204");
    EXPECT_FALSE(settings.plain_http);
    EXPECT_FALSE(settings.extra_ca_file);
    EXPECT_EQ(settings.tunnel_route, TunnelRoute::system);
}

TEST(ConnectivitySettings, TestEndpointsAreTwoUrlsSeparatedByOneSpace) {
    using Urls = std::array<std::string, 2>;
    struct Case {
        std::string text;
        std::optional<Urls> urls;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/generate_204 http://127.0.0.1:2/generate_204",
         Urls{"http://127.0.0.1:1/generate_204", "http://127.0.0.1:2/generate_204"}},
        {"https://localhost:3/generate_204 http://[::1]:4/x",
         Urls{"https://localhost:3/generate_204", "http://[::1]:4/x"}},
        {"http://127.0.0.1:1/generate_204", std::nullopt},
        {"http://127.0.0.1:1/a  http://127.0.0.1:2/b", std::nullopt},
        {"http://127.0.0.1:1/a http://127.0.0.1:2/b http://127.0.0.1:3/c", std::nullopt},
        {"ftp://127.0.0.1/a http://127.0.0.1:2/b", std::nullopt},
        {"http:// http://127.0.0.1:2/b", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_check_urls(c.text), c.urls) << c.text;
    }
}

#ifdef TOVRIN_TEST_HOOKS
TEST(ConnectivitySettings, TestBuildsReadLocalEndpointsAndGoThroughTheStandInTunnel) {
    ::setenv("TOVRIN_TEST_CHECK_URLS", "http://127.0.0.1:7/generate_204 http://127.0.0.1:8/g", 1);
    ::setenv("TOVRIN_TEST_CA_FILE", "/tmp/ca.pem", 1);
    ConnectivitySettings settings = connectivity_settings();
    EXPECT_EQ(settings.urls[0], "http://127.0.0.1:7/generate_204");
    EXPECT_EQ(settings.urls[1], "http://127.0.0.1:8/g");
    EXPECT_TRUE(settings.plain_http);
    EXPECT_EQ(settings.extra_ca_file, std::filesystem::path("/tmp/ca.pem"));
    EXPECT_EQ(settings.tunnel_route, TunnelRoute::standin_proxy);

    // A malformed value is ignored; the tunnel route stays the stand-in's, so the public
    // endpoints are never reached directly from a test build.
    ::setenv("TOVRIN_TEST_CHECK_URLS", "http://127.0.0.1:7/generate_204", 1);
    ::unsetenv("TOVRIN_TEST_CA_FILE");
    settings = connectivity_settings();
    EXPECT_EQ(settings.urls, ConnectivitySettings().urls);
    EXPECT_FALSE(settings.plain_http);
    EXPECT_FALSE(settings.extra_ca_file);
    EXPECT_EQ(settings.tunnel_route, TunnelRoute::standin_proxy);
    ::unsetenv("TOVRIN_TEST_CHECK_URLS");
}
#endif

}  // namespace
}  // namespace tovrin::controller
