/*
 * Runs the download_update command. Under the operation lock it reads the channel key again, takes
 * the pending record's URL, hands a cancel sender to Updates, streams the package into
 * PackageBytes through the context's transfer, checks its signature with the context's check and
 * passes the outcome to finish_download. download_update_package maps each transfer failure to its
 * own message.
 */
#include "updates/update_download.hpp"

#include "updates/messages.hpp"

namespace tovrin::updates {

http::Settings download_client(const UpdateContext& context) {
    http::Settings client;
    client.connect_timeout = context.timings.download_connect_timeout;
    client.total_timeout = context.timings.download_total_timeout;
    // Redirects are not followed and only https is allowed; extra_ca_file is whatever the context
    // holds.
    client.redirects = nullptr;
    client.extra_ca_file = context.extra_ca_file;
    client.https_only = true;
    return client;
}

DownloadOutcome download_update_package(const http::Settings& client, const std::string& url,
                                        std::uint64_t limit, Updates& updates,
                                        const std::function<bool()>& cancelled,
                                        const PackageTransfer& transfer) {
    http::Settings settings = client;
    // The limit goes to the transfer as its body limit; going past it is reported as
    // Failure::too_large.
    settings.max_body = limit;
    PackageBytes bytes;
    http::TransferCallbacks callbacks;
    callbacks.cancelled = cancelled;
    callbacks.body = [&bytes](std::string_view chunk, std::optional<std::uint64_t> total) {
        // The announced length is within the limit: the whole package gets its room at once.
        if (bytes.empty() && total && !bytes.reserve(static_cast<std::size_t>(*total))) {
            return false;
        }
        return bytes.append(chunk);
    };
    callbacks.progress = [&updates](std::uint64_t received, std::optional<std::uint64_t> total) {
        updates.record_progress(received, total);
    };
    auto response = transfer(url, settings, callbacks);
    if (!response) {
        switch (response.error().failure) {
            case http::Failure::setup:
                return fail(std::string(messages::DOWNLOAD_NOT_STARTED));
            case http::Failure::request:
                return fail(std::string(messages::DOWNLOAD_FAILED));
            case http::Failure::body:
                return fail(std::string(messages::DOWNLOAD_INTERRUPTED));
            case http::Failure::too_large:
                return fail(std::string(messages::PACKAGE_TOO_LARGE));
            case http::Failure::cancelled:
                return fail(std::string(messages::OPERATION_INTERRUPTED));
        }
    }
    // Since redirects are not followed, a 3xx answer lands here too and counts as a failed
    // download, like any status outside 200 to 299.
    if (response->status < 200 || response->status > 299) {
        return fail(std::string(messages::DOWNLOAD_FAILED));
    }
    // A successful answer with no body is still refused.
    if (bytes.empty()) {
        return fail(std::string(messages::EMPTY_PACKAGE));
    }
    return bytes;
}

Result<UpdateStatus> download_update(const UpdateContext& context, Updates& updates) {
    auto lock = OperationLock::try_lock(updates.operation_lock);
    if (!lock) {
        return fail(std::string(messages::BUSY));
    }
    // Unlike in check_update, the guard exists before the channel is read, so it is already in
    // place for every early return below.
    UpdateOperationGuard guard(updates);

    auto channel = read_updater_config(context.plugins);
    if (!channel) {
        return std::unexpected(channel.error());
    }
    if (!channel->has_value()) {
        return fail(std::string(messages::CHANNEL_NOT_READY));
    }
    // The key is copied now; the package is checked against this text, not against a later read of
    // the channel.
    const std::string key = (*channel)->pubkey;

    const std::optional<UpdateRecord> record = updates.pending_update();
    if (!record) {
        return fail(std::string(messages::CHECK_FIRST));
    }
    const auto package_url = url::parse(record->download_url);
    if (!package_url || !is_safe_update_url(*package_url)) {
        return fail(std::string(messages::UNSAFE_PACKAGE_URL));
    }

    // The sender goes to Updates, so that a cancel can be sent, and the receiver stays here.
    auto [sender, receiver] = cancel_channel();
    updates.begin_download(std::move(sender));

    // This outcome stays when a cancel arrived before the transfer could start.
    DownloadOutcome outcome = fail(std::string(messages::OPERATION_INTERRUPTED));
    {
        // The receiver lives only while the transfer runs: a cancel sent later fails.
        CancelReceiver transfer_receiver = std::move(receiver);
        // A cancel that already arrived skips the transfer altogether.
        if (!transfer_receiver.changed()) {
            const http::Settings client = download_client(context);
            outcome = download_update_package(
                client, package_url->href(), MAX_UPDATE_PACKAGE_SIZE, updates,
                [&transfer_receiver] { return transfer_receiver.changed(); }, context.transfer);
        }
    }

    if (outcome) {
        // Only a downloaded package is checked; a failed check replaces the bytes with its error,
        // so finish_download receives either a verified package or an error.
        if (auto verified = context.check_package(outcome->view(), record->signature, key);
            !verified) {
            outcome = std::unexpected(verified.error());
        }
    }
    // The outcome is moved, so the package bytes now belong to Updates.
    updates.finish_download(std::move(outcome));
    UpdateStatus status = updates.current_status();
    guard.release();
    lock->release();
    return status;
}

}  // namespace tovrin::updates
