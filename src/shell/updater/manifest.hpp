#pragma once

// The release manifest of an update endpoint: a JSON object with "version" (semantic version
// 2.0.0, one leading "v" allowed), optional "notes" (text), "pub_date" (not read) and
// "platforms", which holds for each platform key an object with the package's "url" and
// "signature" (texts).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/url.hpp"
#include "shell/app_config.hpp"

namespace tovrin::shell::updater {

// The largest manifest read; more is a failed endpoint.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1'048'576;

struct Manifest {
    SemanticVersion version;
    std::string version_text;  // as the manifest wrote it, without a leading "v"
    std::optional<std::string> notes;
    url::Url url;  // the package of the asked platform
    std::string signature;
};

// A manifest's version text: a semantic version, after dropping one leading "v".
Result<SemanticVersion> parse_manifest_version(std::string_view text);

// Reads a manifest body for one platform. Anything missing, mistyped or unparsable fails with
// an English detail.
Result<Manifest> read_manifest(std::string_view body, std::string_view platform_key);

}  // namespace tovrin::shell::updater
