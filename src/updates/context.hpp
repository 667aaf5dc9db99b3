#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/http.hpp"
#include "common/timings.hpp"
#include "shell/updater/updater.hpp"
#include "updates/update_channel.hpp"
#include "updates/updates.hpp"

namespace tovrin::updates {

// One HTTP transfer of the package download: the URL, the client the download built and its
// callbacks.
using PackageTransfer = std::function<std::expected<http::Response, http::TransferError>(
    const std::string& url, const http::Settings& client,
    const http::TransferCallbacks& callbacks)>;

// The signature check of a downloaded package: its bytes, the record's signature text and the
// channel's key text.
using PackageCheck = std::function<Result<>(std::string_view package, std::string_view signature,
                                            std::string_view key)>;

// What the update commands need of the application, built afresh for each command.
struct UpdateContext {
    // The configuration's plugin settings, for the update channel.
    PluginSettings plugins;
    // A check builder of the updater component, preset with the application's settings.
    std::function<shell::updater::UpdaterBuilder()> make_builder;
    // Authorities trusted besides the system's by the package download (test builds only).
    std::optional<std::filesystem::path> extra_ca_file;
    timings::Updates timings{};
    // The download's transfer (the program's HTTP client) and its signature check; a test may
    // watch them or hold them up.
    PackageTransfer transfer = http::get;
    PackageCheck check_package = verify_update_signature;

    // The install: waits for the connection operation lock and gives a guard that holds it
    // until destroyed; stops the tunnel and confirms it down; runs a task on the blocking pool
    // (a task dropped unrun counts as one that did not complete); hands the verified package to
    // the updater component (which ends the program on success); restarts the application
    // (returns only on failure).
    std::function<std::shared_ptr<void>()> lock_controller;
    std::function<Result<>()> confirm_vpn_stopped;
    std::function<void(std::function<void()>)> run_blocking;
    std::function<Result<>(const UpdateRecord&, const Package&)> install;
    std::function<Result<>()> restart;
};

}  // namespace tovrin::updates
