/*
 * Tests how the test-build hooks read the TOVRIN_TEST_* environment variables: splitting the
 * connectivity check URLs, building connectivity settings, replacing the updater plugin entry, and
 * choosing the service site and the opener of web pages. Each test sets variables with setenv and
 * unsetenv and removes them again before it ends, because the environment is shared by the whole
 * process and would carry over into later tests. Cases are written as tables and run in a loop, so
 * each failure names the input that caused it.
 */
#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "shell/app_config.hpp"
#include "test_hooks/test_hooks.hpp"

namespace tovrin::test_hooks {
namespace {

TEST(TestSettings, CheckEndpointsAreTwoUrlsSeparatedByOneSpace) {
    using Urls = std::array<std::string, 2>;
    struct Case {
        std::string text;
        std::optional<Urls> urls;
    };
    // Only exactly two http or https URLs with a single space between them are taken; one URL, a
    // double space, three URLs, an ftp scheme, a scheme with no host and the empty text all give
    // nothing. A bracketed IPv6 host such as [::1] is accepted.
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
        // The text is streamed into the failure message so a failing case names its input.
        EXPECT_EQ(parse_check_urls(c.text), c.urls) << c.text;
    }
}

TEST(TestSettings, LocalCheckEndpointsAndTheStandInTunnelsRoute) {
    ::setenv("TOVRIN_TEST_CHECK_URLS", "http://127.0.0.1:7/generate_204 http://127.0.0.1:8/g", 1);
    ::setenv("TOVRIN_TEST_CA_FILE", "/tmp/ca.pem", 1);
    controller::ConnectivitySettings settings = connectivity_from_environment();
    EXPECT_EQ(settings.urls[0], "http://127.0.0.1:7/generate_204");
    EXPECT_EQ(settings.urls[1], "http://127.0.0.1:8/g");
    EXPECT_TRUE(settings.plain_http);
    EXPECT_EQ(settings.extra_ca_file, std::filesystem::path("/tmp/ca.pem"));
    EXPECT_EQ(settings.tunnel_route, controller::TunnelRoute::standin_proxy);

    // A malformed value is ignored; the tunnel route stays the stand-in's, so the public
    // endpoints are never reached directly from a test build.
    ::setenv("TOVRIN_TEST_CHECK_URLS", "http://127.0.0.1:7/generate_204", 1);
    ::unsetenv("TOVRIN_TEST_CA_FILE");
    // With a single URL the whole value is dropped: the URLs fall back to those of a
    // default-constructed ConnectivitySettings, and plain_http is off.
    settings = connectivity_from_environment();
    EXPECT_EQ(settings.urls, controller::ConnectivitySettings().urls);
    EXPECT_FALSE(settings.plain_http);
    EXPECT_FALSE(settings.extra_ca_file);
    EXPECT_EQ(settings.tunnel_route, controller::TunnelRoute::standin_proxy);
    ::unsetenv("TOVRIN_TEST_CHECK_URLS");

    // TOVRIN_TEST_CHECK_URLS has just been unset, yet the connectivity settings are still expected
    // to be present.
    const app::Instrumentation instrumentation = from_environment();
    ASSERT_TRUE(instrumentation.connectivity);
    EXPECT_EQ(instrumentation.connectivity->tunnel_route, controller::TunnelRoute::standin_proxy);
}

// The compiled-in updater entry is removed unless a test brings its own entry or a valid setting
// replaces it. A setting that is not a JSON object, or not JSON at all, removes the entry entirely
// rather than leaving the old one in place.
TEST(TestSettings, TheCompiledInUpdateChannelIsNeverUsed) {
    auto compiled = shell::parse_application_config(shell::compiled_config_text());
    ASSERT_TRUE(compiled);
    // Without an updater entry in the compiled configuration, the first case would prove nothing,
    // so its presence is asserted first.
    ASSERT_EQ(compiled->config.plugins.count("updater"), 1u);
    const json::Value local = {{"endpoints", {"https://127.0.0.1:9/latest.json"}}};
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        std::optional<json::Value> configured;  // the entry before, if any
        std::optional<json::Value> expected;    // the entry after, if any
    };
    const Case cases[] = {
        {"compiled-in, no setting", std::nullopt, compiled->config.plugins.at("updater"),
         std::nullopt},
        {"a test's own entry stays", std::nullopt, local, local},
        {"none at all", std::nullopt, std::nullopt, std::nullopt},
        {"the setting replaces it", json::to_text(local), compiled->config.plugins.at("updater"),
         local},
        {"a setting that is no object removes it", "[1]", local, std::nullopt},
        {"a setting that is no JSON removes it", "{", local, std::nullopt},
    };
    // Instrumentation is built once, before the variable is set for any case, so adjust_plugins
    // must read TOVRIN_TEST_UPDATER_CONFIG when it is called, not when from_environment runs.
    const app::Instrumentation instrumentation = from_environment();
    ASSERT_TRUE(instrumentation.adjust_plugins);
    for (const Case& c : cases) {
        if (c.environment) {
            ::setenv("TOVRIN_TEST_UPDATER_CONFIG", c.environment->c_str(), 1);
        } else {
            ::unsetenv("TOVRIN_TEST_UPDATER_CONFIG");
        }
        // The unrelated "other" entry checks that only "updater" is ever touched.
        updates::PluginSettings plugins{{"other", json::Value(1)}};
        if (c.configured) {
            plugins["updater"] = *c.configured;
        }
        instrumentation.adjust_plugins(plugins);
        EXPECT_EQ(plugins.at("other"), json::Value(1)) << c.name;
        if (c.expected) {
            ASSERT_EQ(plugins.count("updater"), 1u) << c.name;
            EXPECT_EQ(plugins.at("updater"), *c.expected) << c.name;
        } else {
            EXPECT_EQ(plugins.count("updater"), 0u) << c.name;
        }
    }
    ::unsetenv("TOVRIN_TEST_UPDATER_CONFIG");
}

// The service's web site and the opener of web pages, in place of the product's: only an http or
// https address is taken as the site (without a closing slash); without the settings the product's
// own stay (the configuration's site, GIO's opener).
TEST(TestSettings, TheServiceSiteAndTheOpenerOfWebPages) {
    struct Case {
        const char* site;
        const char* opener;
        std::optional<std::string> service_site;
        bool socket_opener;  // web pages go to the opener at the socket
    };
    const Case cases[] = {
        {"http://127.0.0.1:9", "/run/x/opener.sock", "http://127.0.0.1:9", true},
        {"https://localhost:9//", nullptr, "https://localhost:9", false},
        {"ftp://127.0.0.1:9", nullptr, std::nullopt, false},
        {"127.0.0.1:9", "", std::nullopt, false},
        {nullptr, nullptr, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site == nullptr ? "no site" : c.site);
        // Both variables are set or unset for every case, so nothing carries over from the case
        // before.
        for (const auto& [name, value] : {std::pair{"TOVRIN_TEST_SERVICE_SITE", c.site},
                                          {"TOVRIN_TEST_URL_OPENER", c.opener}}) {
            if (value == nullptr) {
                ::unsetenv(name);
            } else {
                ::setenv(name, value, 1);
            }
        }
        // Rebuilt for each case so it sees that case's variables.
        const app::Instrumentation instrumentation = from_environment();
        EXPECT_EQ(instrumentation.service_site, c.service_site);
        // Only the case with a non-empty socket path expects a socket opener.
        EXPECT_EQ(instrumentation.url_opener != nullptr, c.socket_opener);
    }
    ::unsetenv("TOVRIN_TEST_SERVICE_SITE");
    ::unsetenv("TOVRIN_TEST_URL_OPENER");
}

}  // namespace
}  // namespace tovrin::test_hooks
