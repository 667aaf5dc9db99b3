/*
 * Turns the "updater" plugin entry into an UpdaterConfig and checks packages against its key.
 * read_updater_config validates each endpoint with convert_update_endpoint and the key with
 * parse_update_public_key, but keeps only the trimmed key text; verify_update_signature decodes
 * that text again on every check. The key and the signature are both base64 of UTF-8 minisign
 * files, decoded by decode_text before minisign parses them.
 */
#include "updates/update_channel.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"
#include "updates/messages.hpp"

namespace tovrin::updates {

namespace {

// The text of base64 (standard, padded) that must decode to UTF-8.
std::optional<std::string> decode_text(std::string_view encoded) {
    auto bytes = base64::decode(encoded, base64::Variant::standard);
    // Decoded bytes that are not valid UTF-8 are rejected before minisign parses them.
    if (!bytes || !text::is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    return bytes;
}

const json::Value* member(const json::Value& object, const char* key) {
    // An entry that is not an object has no members, so it reads as no key and no endpoints.
    if (!object.is_object()) {
        return nullptr;
    }
    const auto at = object.find(key);
    return at == object.end() ? nullptr : &*at;
}

}  // namespace

Result<std::optional<UpdaterConfig>> read_updater_config(const PluginSettings& plugins) {
    const auto entry = plugins.find("updater");
    if (entry == plugins.end()) {
        return std::nullopt;
    }
    const json::Value& updater = entry->second;

    std::string key;
    // A "pubkey" that is missing or not a string leaves the key empty.
    if (const json::Value* pubkey = member(updater, "pubkey"); pubkey && pubkey->is_string()) {
        key = std::string(text::trim_white_space(pubkey->get_ref<const std::string&>()));
    }
    // A missing or non-array "endpoints" goes through the same emptiness test and loop as an empty
    // array.
    static const json::Value NO_ENDPOINTS = json::Value::array();
    const json::Value* endpoints = member(updater, "endpoints");
    if (endpoints == nullptr || !endpoints->is_array()) {
        endpoints = &NO_ENDPOINTS;
    }
    // Neither part given is no channel rather than an error: {"pubkey": "  "} trims to an empty
    // key and, without endpoints, yields nothing.
    if (key.empty() && endpoints->empty()) {
        return std::nullopt;
    }

    UpdaterConfig config;
    // The first invalid endpoint ends the read with its error; the valid ones keep their
    // configured order.
    for (const json::Value& value : *endpoints) {
        auto endpoint = convert_update_endpoint(value);
        if (!endpoint) {
            return std::unexpected(endpoint.error());
        }
        config.endpoints.push_back(*std::move(endpoint));
    }
    // Only one part given is an error: a key with "endpoints": [] gives CHANNEL_NOT_READY.
    if (config.endpoints.empty() || key.empty()) {
        return fail(std::string(messages::CHANNEL_NOT_READY));
    }
    // The decoded key is dropped; this only proves that the text decodes.
    if (auto decoded = parse_update_public_key(key); !decoded) {
        return std::unexpected(decoded.error());
    }
    config.pubkey = std::move(key);
    return config;
}

Result<url::Url> convert_update_endpoint(const json::Value& value) {
    if (!value.is_string()) {
        return fail(std::string(messages::BAD_ENDPOINT));
    }
    auto parsed = url::parse(value.get_ref<const std::string&>());
    if (!parsed || !is_safe_update_url(*parsed)) {
        return fail(std::string(messages::BAD_ENDPOINT));
    }
    return parsed;
}

bool is_safe_update_url(const url::Url& url) {
    // A query and a port are allowed; only the scheme, the host, the credentials and the fragment
    // are tested.
    return url.scheme == "https" && url.host.has_value() && url.username.empty() &&
           url.password.empty() && !url.fragment.has_value();
}

Result<minisign::PublicKey> parse_update_public_key(std::string_view key_text) {
    const auto text = decode_text(key_text);
    if (!text) {
        return fail(std::string(messages::BAD_KEY));
    }
    auto key = minisign::parse_public_key(*text);
    if (!key) {
        return fail(std::string(messages::BAD_KEY));
    }
    return *key;
}

Result<> verify_update_signature(std::string_view package, std::string_view signature_text,
                                 std::string_view key_text) {
    const auto text = decode_text(signature_text);
    // Text that does not decode and text that is not a signature file both end in the same
    // message.
    const auto signature = text ? minisign::parse_signature(*text) : std::nullopt;
    if (!signature) {
        return fail(std::string(messages::BAD_SIGNATURE_TEXT));
    }
    auto key = parse_update_public_key(key_text);
    if (!key) {
        return std::unexpected(key.error());
    }
    if (minisign::verify(*key, *signature, package) != minisign::Verdict::valid) {
        return fail(std::string(messages::SIGNATURE_MISMATCH));
    }
    return {};
}

}  // namespace tovrin::updates
