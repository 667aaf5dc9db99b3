/*
 * Runs the check_update command. Under the update operation lock it reads the channel, then asks
 * each endpoint in order through a freshly built updater until one gives an outcome, and records
 * that outcome in Updates. An endpoint that does not answer, or that names an unsafe download URL,
 * is skipped; a builder that refuses its endpoint or cannot be built ends the check at once.
 */
#include "updates/update_check.hpp"

#include "updates/messages.hpp"

namespace tovrin::updates {

http::Settings configure_update_client(http::Settings settings,
                                       std::chrono::milliseconds connect_timeout) {
    settings.redirects = nullptr;
    settings.connect_timeout = connect_timeout;
    return settings;
}

namespace {

// One endpoint's answer: the outcome that ends the check, or nothing to go on with the next.
std::optional<CheckOutcome> ask_endpoint(const UpdateContext& context, const UpdaterConfig& config,
                                         const url::Url& endpoint) {
    shell::updater::UpdaterBuilder builder = context.make_builder();
    // A refused endpoint ends the whole check; the endpoints after it are not asked.
    if (!builder.endpoints({endpoint.href()})) {
        return CheckOutcome(fail(std::string(messages::CHANNEL_UNAVAILABLE)));
    }
    builder.pubkey(config.pubkey);
    builder.timeout(context.timings.manifest_timeout);
    builder.client_hook(
        [connect = context.timings.manifest_connect_timeout](http::Settings settings) {
            return configure_update_client(std::move(settings), connect);
        });
    auto updater = builder.build();
    if (!updater) {
        return CheckOutcome(fail(std::string(messages::CHECK_SETUP_FAILED)));
    }
    auto answer = updater->check();
    if (!answer) {
        return std::nullopt;  // the cause of a failed endpoint is not reported
    }
    // An answer without a record means the endpoint reports no update, and that ends the check.
    if (!answer->has_value()) {
        return CheckOutcome(std::optional<UpdateRecord>());
    }
    const auto download = url::parse((*answer)->download_url);
    // An unsafe download URL is treated like an endpoint that did not answer, so the next endpoint
    // is asked.
    if (!download || !is_safe_update_url(*download)) {
        return std::nullopt;
    }
    return CheckOutcome(std::move(*answer));
}

}  // namespace

Result<UpdateStatus> check_update(const UpdateContext& context, Updates& updates) {
    auto lock = OperationLock::try_lock(updates.operation_lock);
    if (!lock) {
        return fail(std::string(messages::BUSY));
    }
    auto channel = read_updater_config(context.plugins);
    if (!channel) {
        return std::unexpected(channel.error());
    }
    // Without a channel the empty result goes to apply_channel, before the guard is made and
    // before a held package is looked at.
    if (!channel->has_value()) {
        return updates.apply_channel(channel);
    }
    const UpdaterConfig& config = **channel;

    UpdateOperationGuard guard(updates);
    // When a package is already held, its status is returned and no endpoint is asked.
    if (auto held = updates.status_if_package_held()) {
        return *held;
    }
    updates.set_checking();

    std::optional<CheckOutcome> outcome;
    for (const url::Url& endpoint : config.endpoints) {
        outcome = ask_endpoint(context, config, endpoint);
        if (outcome) {
            break;
        }
    }
    // When every endpoint was skipped, CHECK_FAILED is recorded, so the failure appears in the
    // status instead of as an error result.
    if (!outcome) {
        outcome = CheckOutcome(fail(std::string(messages::CHECK_FAILED)));
    }
    updates.record_check_result(*std::move(outcome));
    // The status is read while the guard and the lock are still held.
    UpdateStatus status = updates.current_status();
    guard.release();
    lock->release();
    return status;
}

}  // namespace tovrin::updates
