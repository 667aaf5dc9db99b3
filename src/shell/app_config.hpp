#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/json.hpp"

namespace tovrin::shell {

// A version by the rules of semantic versioning: MAJOR.MINOR.PATCH, an optional pre-release
// after "-" and optional build metadata after "+", which plays no part in the order.
struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::string build;

    static Result<SemanticVersion> parse(std::string_view text);
    std::string to_string() const;

    // Precedence: numbers first, then a version with a pre-release before the same version
    // without one, pre-release identifiers compared one by one.
    std::strong_ordering operator<=>(const SemanticVersion& other) const;
    bool operator==(const SemanticVersion& other) const {
        return (*this <=> other) == std::strong_ordering::equal;
    }
};

struct WindowConfig {
    std::string label;
    std::string url;  // the entry page among the embedded files
    std::string title;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    bool create = true;  // created when the event loop is ready
};

// The compiled-in, read-only configuration.
struct ApplicationConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // names the per-user data folders, keys the single-instance guard
    std::vector<WindowConfig> windows;
    std::optional<std::string> content_security_policy;
    std::string frontend_dist;
    std::string dev_url;
    // Plugin settings by plugin name, read by name: only "updater" is present.
    std::map<std::string, json::Value> plugins;
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct ParsedConfig {
    ApplicationConfig config;
    PackageInfo package;
};

// Reads the configuration document; every field is required and checked.
Result<ParsedConfig> parse_application_config(std::string_view text);

// The configuration document compiled into this program.
std::string_view compiled_config_text();

}  // namespace tovrin::shell
