#pragma once

// The updater component: it asks an update endpoint for its release manifest and, given a
// verified package, starts the installer and ends the program.
//
// A check is made through a builder preset with the application's updater settings (the
// configuration entry "updater" and the application's version): the caller may replace the
// endpoints and the key, set the request's time limit and a hook that adjusts the HTTP client's
// settings, then builds an updater and runs its check. The endpoints are asked in order until
// one answers; the manifest is fetched as the endpoint's URL stands and read for this build's
// platform; a version above the application's own (by semantic-version precedence) is an
// update.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "shell/app_config.hpp"
#include "shell/updater/install_platform.hpp"

namespace tovrin::shell {
class AppHandle;
}

namespace tovrin::shell::updater {

// The manifest's platform key of this build: the program is the Windows x86-64 client.
inline constexpr std::string_view PLATFORM_KEY = "windows-x86_64";

// The install mode when the configuration names none.
inline constexpr std::string_view DEFAULT_INSTALL_MODE = "passive";

// An update found by a check.
struct UpdateRecord {
    std::string current_version;       // the application's version when it was found
    std::string version;               // the offered version, without a leading "v"
    std::optional<std::string> notes;  // its release notes, whole
    std::string download_url;          // the package's URL, as parsed and written again
    std::string signature;             // base64 of the package's minisign signature file
    std::string target;                // the platform key it was found for

    friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;
};

// The answer of a check: an update, or nothing when no newer version is offered.
using CheckAnswer = std::optional<UpdateRecord>;

struct UpdaterSettings {
    json::Value config;  // the configuration entry "updater" (null when there is none)
    std::string current_version;
    std::string platform_key = std::string(PLATFORM_KEY);
    // Authorities trusted besides the system's for the manifest request.
    std::optional<std::filesystem::path> extra_ca_file;
};

// The application's updater settings: its entry "updater" and its version.
UpdaterSettings updater_settings(const AppHandle& app);

// Adjusts the HTTP client's settings before the client is made.
using ClientHook = std::function<http::Settings(http::Settings)>;

class Updater {
  public:
    // Waits for the network: the first endpoint that answers decides. Fails when none gives a
    // well-formed manifest; the error is an English detail.
    Result<CheckAnswer> check() const;

    // The key the updater was built with.
    const std::string& pubkey() const { return pubkey_; }

  private:
    friend class UpdaterBuilder;
    Updater() = default;

    std::vector<std::string> endpoints_;
    std::string pubkey_;
    SemanticVersion current_;
    std::string current_text_;
    std::string platform_key_;
    http::Settings client_;
};

class UpdaterBuilder {
  public:
    explicit UpdaterBuilder(UpdaterSettings settings);
    static UpdaterBuilder from_app(const AppHandle& app);

    // Replaces the endpoints. Fails, changing nothing, for an empty list or a URL that does not
    // parse or is not https.
    Result<> endpoints(const std::vector<std::string>& urls);
    void pubkey(std::string key);
    // The limit of one manifest request, body included.
    void timeout(std::chrono::milliseconds limit);
    void client_hook(ClientHook hook);

    // Fails without endpoints, without a key, or when the application's version is not a
    // semantic version.
    Result<Updater> build() const;

    // The HTTP client's settings before the hook: redirects followed (at most five, https
    // only), connect limit 30 s, the request limit, no compressed bodies asked for, at most
    // MAX_MANIFEST_BYTES of body.
    http::Settings client_settings() const;

  private:
    UpdaterSettings settings_;
    std::vector<std::string> endpoints_;
    std::string pubkey_;
    std::chrono::milliseconds timeout_{30'000};
    ClientHook hook_;
};

struct InstallOptions {
    // Where the private directory of the package is made.
    std::filesystem::path temp_parent = std::filesystem::temp_directory_path();
    // The shell's exit clean-up (it gives up the single-instance guard), run once the installer
    // has started and before the process ends.
    std::function<void()> exit_cleanup;
    InstallPlatform* platform = &InstallPlatform::system();
};

// The install mode of the configuration entry: its "windows"."installMode", else "passive".
std::string install_mode(const json::Value& config);

// Writes the package into a fresh private directory, starts it detached in the configured
// install mode, runs the exit clean-up and ends the program with exit status 0. Returns only on
// failure, with an English detail.
Result<> install(const UpdaterSettings& settings, const UpdateRecord& record,
                 std::string_view package, const InstallOptions& options = {});

}  // namespace tovrin::shell::updater
