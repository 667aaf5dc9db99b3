/*
 * Parses a release manifest's JSON text into a Manifest for one platform key. The steps run in
 * order: a strict JSON parse, then the top-level version, the optional notes, and finally the
 * platform entry's url and signature, each checked for type. Every step returns at its first
 * failure with an English message naming the field, so a caller gets either a fully filled
 * Manifest or exactly one error.
 */
#include "shell/updater/manifest.hpp"

#include "common/json.hpp"

namespace tovrin::shell::updater {

namespace {

// Returns a pointer into object, or null when key is absent; callers check the member's type
// themselves.
const json::Value* member(const json::Value& object, std::string_view key) {
    const auto at = object.find(key);
    return at == object.end() ? nullptr : &*at;
}

// A missing member and a non-string one fail alike, and the message joins where and key: where
// "platform" with key "url" gives "platform.url is not a string".
Result<std::string> text_member(const json::Value& object, std::string_view key,
                                std::string_view where) {
    const json::Value* value = member(object, key);
    if (value == nullptr || !value->is_string()) {
        return fail(std::string(where) + "." + std::string(key) + " is not a string");
    }
    return value->get<std::string>();
}

}  // namespace

Result<SemanticVersion> parse_manifest_version(std::string_view text) {
    if (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    return SemanticVersion::parse(text);
}

Result<Manifest> read_manifest(std::string_view body, std::string_view platform_key) {
    auto document = json::parse_strict(body);
    if (!document) {
        return fail(with_cause("the manifest is not JSON", document.error().message));
    }
    const json::Value& root = document->value;
    if (!root.is_object()) {
        return fail("the manifest is not an object");
    }

    Manifest manifest;
    auto version_text = text_member(root, "version", "manifest");
    if (!version_text) {
        return std::unexpected(version_text.error());
    }
    auto version = parse_manifest_version(*version_text);
    if (!version) {
        return std::unexpected(version.error());
    }
    manifest.version = *std::move(version);
    // Keeps the manifest's own spelling minus one leading "v", so "v1.2.3" becomes "1.2.3"; the
    // parsed version has already dropped that "v" in parse_manifest_version.
    manifest.version_text =
        version_text->starts_with('v') ? version_text->substr(1) : *std::move(version_text);

    // A null notes member counts as absent; any other non-string value fails.
    if (const json::Value* notes = member(root, "notes"); notes && !notes->is_null()) {
        if (!notes->is_string()) {
            return fail("manifest.notes is not a string");
        }
        manifest.notes = notes->get<std::string>();
    }

    const json::Value* platforms = member(root, "platforms");
    if (platforms == nullptr || !platforms->is_object()) {
        return fail("manifest.platforms is not an object");
    }
    // Only the entry for platform_key is read, so entries for other platforms are never
    // type-checked.
    const json::Value* entry = member(*platforms, platform_key);
    if (entry == nullptr || !entry->is_object()) {
        return fail("the manifest has no entry for " + std::string(platform_key));
    }
    auto address = text_member(*entry, "url", "platform");
    if (!address) {
        return std::unexpected(address.error());
    }
    // The url text must also parse as a URL, and the parsed form is stored rather than the raw
    // text.
    auto parsed = url::parse(*address);
    if (!parsed) {
        return fail(with_cause("platform.url is not a URL", parsed.error().message));
    }
    manifest.url = *std::move(parsed);
    auto signature = text_member(*entry, "signature", "platform");
    if (!signature) {
        return std::unexpected(signature.error());
    }
    manifest.signature = *std::move(signature);
    return manifest;
}

}  // namespace tovrin::shell::updater
