#pragma once

// The update channel of the application configuration (its plugin entry "updater") and the
// check of a package against the channel's signing key.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "updates/minisign.hpp"

namespace tovrin::updates {

// The configuration's plugin settings by plugin name.
using PluginSettings = std::map<std::string, json::Value>;

struct UpdaterConfig {
    std::vector<url::Url> endpoints;  // at least one, in configured order, each one safe
    std::string pubkey;               // the key text, trimmed; known to decode
};

// Reads the entry "updater": nothing when no channel is configured, an error when the entry is
// invalid or only half given.
Result<std::optional<UpdaterConfig>> read_updater_config(const PluginSettings& plugins);

// One value of "endpoints": a string holding a safe absolute URL.
Result<url::Url> convert_update_endpoint(const json::Value& value);

// https, a host, no user name, no password, no fragment.
bool is_safe_update_url(const url::Url& url);

// Base64 (standard, padded) of a UTF-8 minisign public-key file.
Result<minisign::PublicKey> parse_update_public_key(std::string_view key_text);

// The package exactly as received, the signature text of the update record (base64 of a
// minisign signature file) and the key text of the channel. The signature text is read before
// the key.
Result<> verify_update_signature(std::string_view package, std::string_view signature_text,
                                 std::string_view key_text);

}  // namespace tovrin::updates
