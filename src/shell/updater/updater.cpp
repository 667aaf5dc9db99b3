/*
 * Turns the application's "updater" configuration into an Updater, runs its manifest check across
 * endpoints, and installs a downloaded package. UpdaterBuilder reads endpoints and pubkey from the
 * configuration object and lets the caller override them. build() then validates everything and
 * freezes the HTTP settings, optionally passed through the client hook, into the Updater. check()
 * tries endpoints in order and stops at the first well-formed manifest, newer or not. install()
 * does all system work through options.platform.
 */
#include "shell/updater/updater.hpp"

#include <algorithm>
#include <cctype>

#include "common/url.hpp"
#include "shell/app_handle.hpp"
#include "shell/updater/manifest.hpp"

namespace tovrin::shell::updater {

namespace {

// follow_https_redirects fails once the list of requested URLs holds more than this many entries.
constexpr std::size_t MAX_REDIRECTS = 5;
constexpr std::string_view INSTALLER_NAME = "tovrin-vpn-setup";

// True only for text that parses, has the scheme "https" and has a host, so an https URL without a
// host is rejected.
bool is_https_url(std::string_view text) {
    const auto parsed = url::parse(text);
    return parsed && parsed->scheme == "https" && parsed->host.has_value();
}

// Installed as the client's redirect callback, so each hop is vetted before it is followed: first
// by count, then by scheme.
Result<> follow_https_redirects(std::string_view target,
                                const std::vector<std::string>& requested) {
    if (requested.size() > MAX_REDIRECTS) {
        return fail("too many redirects");
    }
    if (!is_https_url(target)) {
        return fail("a redirect to a URL that is not https");
    }
    return {};
}

// too_large and cancelled get fixed texts, the first naming the limit, e.g. "the manifest is
// larger than 1048576 bytes"; the other failures pass the transfer's own detail through.
std::string detail_of(const http::TransferError& error) {
    switch (error.failure) {
        case http::Failure::too_large:
            return "the manifest is larger than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes";
        case http::Failure::cancelled:
            return "cancelled";
        case http::Failure::setup:
        case http::Failure::request:
        case http::Failure::body:
            break;
    }
    return error.detail;
}

// The installer's file name: fixed, with the package URL's extension when it is one that
// Windows runs an installer by.
std::string installer_file_name(std::string_view download_url) {
    std::string name(INSTALLER_NAME);
    const auto parsed = url::parse(download_url);
    if (!parsed || parsed->path.empty()) {
        return name;
    }
    // The last path segment is lowercased only for the extension test, so a package path ending
    // "Setup.EXE" yields "tovrin-vpn-setup.exe".
    std::string last = parsed->path.back();
    std::transform(last.begin(), last.end(), last.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view extension : {".exe", ".msi"}) {
        // The segment must be longer than the extension, so a segment that is just ".msi" adds
        // nothing; any other extension leaves the fixed name bare.
        if (last.size() > extension.size() && last.ends_with(extension)) {
            name += extension;
            break;
        }
    }
    return name;
}

}  // namespace

// A missing "updater" entry leaves config as a default json value, which the builder treats as
// having no settings.
UpdaterSettings updater_settings(const AppHandle& app) {
    UpdaterSettings settings;
    const auto& plugins = app.config().plugins;
    if (const auto entry = plugins.find("updater"); entry != plugins.end()) {
        settings.config = entry->second;
    }
    settings.current_version = app.config().version;
    return settings;
}

// --- UpdaterBuilder

UpdaterBuilder UpdaterBuilder::from_app(const AppHandle& app) {
    return UpdaterBuilder(updater_settings(app));
}

// A non-object configuration leaves the endpoints and key empty. Only the string items of an
// "endpoints" array are kept, and the rest are skipped silently; nothing is validated here, since
// build() does that.
UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings) : settings_(std::move(settings)) {
    const json::Value& config = settings_.config;
    if (!config.is_object()) {
        return;
    }
    if (const auto endpoints = config.find("endpoints");
        endpoints != config.end() && endpoints->is_array()) {
        for (const json::Value& endpoint : *endpoints) {
            if (endpoint.is_string()) {
                endpoints_.push_back(endpoint.get<std::string>());
            }
        }
    }
    if (const auto key = config.find("pubkey"); key != config.end() && key->is_string()) {
        pubkey_ = key->get<std::string>();
    }
}

// Every URL is checked before the list is assigned, so one bad entry leaves the earlier endpoints
// untouched.
Result<> UpdaterBuilder::endpoints(const std::vector<std::string>& urls) {
    if (urls.empty()) {
        return fail("no update endpoints");
    }
    for (const std::string& endpoint : urls) {
        if (!is_https_url(endpoint)) {
            return fail("the update endpoint is not an https URL");
        }
    }
    endpoints_ = urls;
    return {};
}

void UpdaterBuilder::pubkey(std::string key) {
    pubkey_ = std::move(key);
}

void UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
}

void UpdaterBuilder::client_hook(ClientHook hook) {
    hook_ = std::move(hook);
}

// total_timeout is the builder's limit, 30 seconds unless timeout() changed it. user_agent appends
// the application's version text, e.g. "TovrinVPN-Desktop/1.4.0".
http::Settings UpdaterBuilder::client_settings() const {
    http::Settings client;
    client.connect_timeout = std::chrono::seconds(30);
    client.total_timeout = timeout_;
    client.user_agent = "TovrinVPN-Desktop/" + settings_.current_version;
    client.redirects = follow_https_redirects;
    client.max_body = MAX_MANIFEST_BYTES;
    client.extra_ca_file = settings_.extra_ca_file;
    client.https_only = true;
    return client;
}

// The checks are repeated here because endpoints read by the constructor never went through
// endpoints()' validation.
Result<Updater> UpdaterBuilder::build() const {
    if (endpoints_.empty()) {
        return fail("no update endpoints");
    }
    for (const std::string& endpoint : endpoints_) {
        if (!is_https_url(endpoint)) {
            return fail("the update endpoint is not an https URL");
        }
    }
    if (pubkey_.empty()) {
        return fail("no update key");
    }
    auto current = SemanticVersion::parse(settings_.current_version);
    if (!current) {
        return fail(with_cause("the application's version", current.error().message));
    }
    Updater updater;
    updater.endpoints_ = endpoints_;
    updater.pubkey_ = pubkey_;
    updater.current_ = *std::move(current);
    updater.current_text_ = settings_.current_version;
    updater.platform_key_ = settings_.platform_key;
    // The hook receives the finished defaults, and its return value replaces them wholesale, so
    // every field, https_only included, is whatever the hook returns.
    updater.client_ = hook_ ? hook_(client_settings()) : client_settings();
    return updater;
}

// --- Updater

Result<CheckAnswer> Updater::check() const {
    // Each failure overwrites this text, so the error returned is the one from the last endpoint
    // tried.
    std::string last_failure = "no endpoint was asked";
    for (const std::string& endpoint : endpoints_) {
        auto response = http::get(endpoint, client_);
        if (!response) {
            last_failure = detail_of(response.error());
            continue;
        }
        if (response->status < 200 || response->status > 299) {
            last_failure = "the endpoint answered " + std::to_string(response->status);
            continue;
        }
        auto manifest = read_manifest(response->body, platform_key_);
        if (!manifest) {
            last_failure = manifest.error().message;
            continue;
        }
        // An answer that is not newer also ends the loop, so later endpoints are not asked; an
        // equal version gives no update.
        if (manifest->version <= current_) {
            return CheckAnswer{};
        }
        UpdateRecord record;
        record.current_version = current_text_;
        record.version = std::move(manifest->version_text);
        record.notes = std::move(manifest->notes);
        // href() writes the parsed URL out again, so download_url may differ in form from the
        // manifest's text.
        record.download_url = manifest->url.href();
        record.signature = std::move(manifest->signature);
        record.target = platform_key_;
        return CheckAnswer(std::move(record));
    }
    return fail(last_failure);
}

// --- install

std::string install_mode(const json::Value& config) {
    // Any mistyped or empty step falls through to the default, e.g. {"windows":{"installMode":""}}
    // gives "passive".
    if (config.is_object()) {
        if (const auto windows = config.find("windows");
            windows != config.end() && windows->is_object()) {
            if (const auto mode = windows->find("installMode");
                mode != windows->end() && mode->is_string() &&
                !mode->get_ref<const std::string&>().empty()) {
                return mode->get<std::string>();
            }
        }
    }
    return std::string(DEFAULT_INSTALL_MODE);
}

Result<> install(const UpdaterSettings& settings, const UpdateRecord& record,
                 std::string_view package, const InstallOptions& options) {
    // An empty package is refused before any directory is made.
    if (package.empty()) {
        return fail("the package is empty");
    }
    auto installer = options.platform->write_private_file(
        options.temp_parent, installer_file_name(record.download_url), package);
    if (!installer) {
        return std::unexpected(installer.error());
    }
    if (auto started = options.platform->start_installer(*installer, install_mode(settings.config));
        !started) {
        std::error_code ignored;
        // The installer never started, so the whole private directory that write_private_file made
        // is removed. Removal errors are ignored so that the start error is the one returned.
        std::filesystem::remove_all(installer->parent_path(), ignored);
        return started;
    }
    // The clean-up runs only after the installer has started and just before end_process.
    if (options.exit_cleanup) {
        options.exit_cleanup();
    }
    options.platform->end_process(0);
    // Reached only if end_process returns, which a platform other than the system's may do.
    return fail("the process did not end");
}

}  // namespace tovrin::shell::updater
