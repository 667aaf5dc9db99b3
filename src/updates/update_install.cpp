/*
 * Runs the install command. install_update checks the busy permit, the held package, the channel
 * and the package signature on the calling thread. It then moves the guards and the package into
 * an InstallTask, runs it on the blocking pool and waits on a future for its error text. Once the
 * signature has been checked, every path ends in phase ready with a message and the command fails.
 */
#include "updates/update_install.hpp"

#include <future>

#include "updates/messages.hpp"

namespace tovrin::updates {

std::string install_update_blocking(const UpdateContext& context, Updates& updates,
                                    InstallTask task) {
    std::string error;
    // When the tunnel is not confirmed down, the package is never handed over and the
    // confirmation's own message is reported.
    if (auto confirmed = context.confirm_vpn_stopped(); !confirmed) {
        error = std::move(confirmed.error().message);
    } else {
        if (auto installed = context.install(task.record, task.package); installed) {
            // The component came back without ending the program: start afresh instead. A
            // restart that cannot be made leaves the update not installed.
            (void)context.restart();
        }
        // This line is reached whether the install failed or returned, so this function can only
        // end with an error.
        error = std::string(messages::INSTALL_FAILED);
    }
    // The message goes in before the permit is freed further down, so no new command can start
    // while the state still says installing.
    updates.set_ready_with_message(error);
    task.controller.reset();
    task.operation.release();
    task.package.reset();
    return error;
}

Result<> install_update(const UpdateContext& context, Updates& updates) {
    auto operation = OperationLock::try_lock(updates.operation_lock);
    if (!operation) {
        return fail(std::string(messages::BUSY));
    }
    auto downloaded = updates.downloaded_update();
    if (!downloaded) {
        return fail(std::string(messages::DOWNLOAD_FIRST));
    }
    auto channel = read_updater_config(context.plugins);
    if (!channel) {
        return std::unexpected(channel.error());
    }
    if (!channel->has_value()) {
        return fail(std::string(messages::CHANNEL_NOT_READY));
    }
    // The signature is checked again over the held bytes, with the channel's key as it reads now,
    // so a package fetched under another key is refused.
    if (auto verified = verify_update_signature(downloaded->second->view(),
                                                downloaded->first.signature, (*channel)->pubkey);
        !verified) {
        return verified;
    }

    std::shared_ptr<void> controller = context.lock_controller();
    updates.set_installing();

    auto task = std::make_shared<InstallTask>(
        InstallTask{*std::move(operation), std::move(controller), std::move(downloaded->first),
                    std::move(downloaded->second)});
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> finished = promise->get_future();
    std::optional<std::string> error;
    try {
        // Only the task holds the promise and the guards: dropping it unrun breaks the promise
        // and releases the locks.
        context.run_blocking(
            [&context, &updates, task = std::move(task), promise = std::move(promise)]() mutable {
                try {
                    promise->set_value(install_update_blocking(context, updates, std::move(*task)));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            });
        error = finished.get();
    } catch (...) {
        // A throwing run_blocking, an exception from the task, or a task dropped unrun all end
        // here with no message.
        error.reset();
    }
    if (!error) {
        updates.set_ready_with_message(std::string(messages::INSTALL_INCOMPLETE));
        return fail(std::string(messages::INSTALL_INCOMPLETE));
    }
    updates.set_ready_with_message(*error);
    return fail(*std::move(error));
}

}  // namespace tovrin::updates
