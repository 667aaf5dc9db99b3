/*
 * Checks the application settings compiled into the program and the parser that reads them. The
 * first test builds the full app context from the packed page assets and compares the window,
 * updater, package and icon fields. The second feeds the parser the compiled document with one
 * field broken and expects an error naming that field. The third checks that semantic versions
 * parse and order by precedence.
 */
#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include "shell/app_context.hpp"
#include "shell/packed_assets.hpp"

namespace tovrin::shell {
namespace {

TEST(AppConfigTest, CompiledConfigurationHoldsTheProgramsSettings) {
    // The context returned here holds the config, package data and icon together.
    auto context = build_app_context(packed_page_assets());
    ASSERT_TRUE(context) << context.error().message;
    const ApplicationConfig& config = context->config;
    EXPECT_EQ(config.product_name, "Tovrin VPN");
    EXPECT_EQ(config.version, "0.2.16");
    EXPECT_EQ(config.identifier, "com.quelmora.vpn");
    ASSERT_EQ(config.windows.size(), 1u);
    const WindowConfig& main = config.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "index.html");
    EXPECT_EQ(main.title, "Tovrin VPN");
    EXPECT_EQ(main.width, 900u);
    EXPECT_EQ(main.height, 680u);
    EXPECT_EQ(main.min_width, 760u);
    EXPECT_EQ(main.min_height, 650u);
    EXPECT_TRUE(main.create);
    EXPECT_FALSE(config.content_security_policy.has_value());
    EXPECT_EQ(config.dev_url, "http://localhost:1420/");

    ASSERT_EQ(config.plugins.size(), 1u);
    // The updater settings stay raw JSON, so they are checked through json::Value.
    const json::Value& updater = config.plugins.at("updater");
    ASSERT_TRUE(updater.at("endpoints").is_array());
    ASSERT_EQ(updater.at("endpoints").size(), 2u);
    for (const json::Value& endpoint : updater.at("endpoints")) {
        const std::string url = endpoint.get<std::string>();
        EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_TRUE(url.ends_with("/desktop/stable/latest.json")) << url;
    }
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    EXPECT_EQ(updater.at("windows"), json::Value::parse(R"({"installMode":"passive"})"));

    const PackageInfo& package = context->package;
    EXPECT_EQ(package.name, "Tovrin VPN");
    EXPECT_EQ(package.version.to_string(), "0.2.16");
    EXPECT_EQ(package.authors, "Tovrin VPN");
    EXPECT_EQ(package.description, "Tovrin VPN desktop client");
    EXPECT_EQ(package.package_name, "quelmoravpn-desktop");

    // 4096 bytes of RGBA is 1024 pixels at four bytes each.
    EXPECT_EQ(context->icon.rgba.size(), 4096u);
}

TEST(AppConfigTest, BrokenDocumentsAreRefusedNamingTheField) {
    // compiled_config_text gives the document built into the program, which must parse before its
    // broken copies mean anything.
    const std::string good(compiled_config_text());
    ASSERT_TRUE(parse_application_config(good));

    struct Case {
        std::string document;
        std::string expected;
    };
    // Sets the value at a JSON pointer in a fresh copy of the good document and returns it
    // serialized.
    auto edit = [&](const std::string& pointer, const json::Value& value) {
        json::Value document = json::Value::parse(good);
        document[json::Value::json_pointer(pointer)] = value;
        return document.dump();
    };
    // Removes the key the pointer ends in from its parent object and keeps everything else.
    auto without = [&](const std::string& pointer) {
        json::Value document = json::Value::parse(good);
        document.at(json::Value::json_pointer(pointer).parent_pointer())
            .erase(json::Value::json_pointer(pointer).back());
        return document.dump();
    };
    // The NUL-and-brace case keeps the whole valid document but adds bytes after it, so trailing
    // data must fail the parse. Each expected text only has to appear somewhere in the message.
    const std::vector<Case> cases{
        {"{", "not valid JSON"},
        {good + std::string("\0{", 2), "not valid JSON"},
        {without("/identifier"), "config.identifier is missing"},
        {edit("/version", "0.2"), "invalid semantic version"},
        {edit("/app/windows/0/width", -5), "window.width"},
        {edit("/app/windows/0/create", "yes"), "window.create"},
        {edit("/app/security/csp", 7), "security.csp"},
        {edit("/build/devUrl", "localhost"), "development address"},
        {edit("/plugins", json::Value::array()), "config.plugins"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_application_config(c.document);
        ASSERT_FALSE(parsed) << c.expected;
        EXPECT_NE(parsed.error().message.find(c.expected), std::string::npos)
            << parsed.error().message;
    }
}

TEST(SemanticVersionTest, ParsesAndOrdersByPrecedence) {
    // Each version is lower than the next.
    const std::vector<std::string> ascending{
        "0.2.9",         "0.2.16",           "0.10.0",     "1.0.0-alpha",
        "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
    };
    // Each neighbouring pair is checked both ways. This covers numeric rather than text order
    // (0.2.9 before 0.2.16), prereleases below their release, and numeric identifiers below
    // alphanumeric ones (alpha.1 before alpha.beta).
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto low = SemanticVersion::parse(ascending[i]);
        auto high = SemanticVersion::parse(ascending[i + 1]);
        ASSERT_TRUE(low && high) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*low, *high) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(*high, *low);
    }
    // Build metadata is ignored for equality but kept when printed.
    auto with_build = SemanticVersion::parse("1.0.0+build.7");
    ASSERT_TRUE(with_build);
    EXPECT_EQ(*with_build, *SemanticVersion::parse("1.0.0"));
    EXPECT_EQ(with_build->to_string(), "1.0.0+build.7");

    // Refused are too few or too many parts, leading zeros, non-numeric parts, empty prerelease or
    // build text, a prefix, and an empty identifier between dots.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                            "1.2.3+", "v1.2.3", "1.2.3-a..b"}) {
        EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace tovrin::shell
