/*
 * Holds the process-wide update state behind one mutex, plus the cancel channel and the busy
 * permit that the commands use. Each Updates method takes the mutex and moves status_.phase as a
 * command reports. It keeps pending_ (the last update found) and package_ (the downloaded bytes)
 * in step: a failed check keeps the record, a check that finds nothing drops it, and a new
 * download drops the old package. A download's CancelSender lives in the state while its receiver
 * goes to the transfer. The operation lock is one atomic flag, taken only by try_lock and freed by
 * its guard.
 */
#include "updates/updates.hpp"

#include "common/text.hpp"
#include "updates/messages.hpp"

namespace tovrin::updates {

std::string_view phase_text(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::idle:
            return "idle";
        case UpdatePhase::checking:
            return "checking";
        case UpdatePhase::available:
            return "available";
        case UpdatePhase::current:
            return "current";
        case UpdatePhase::downloading:
            return "downloading";
        case UpdatePhase::ready:
            return "ready";
        case UpdatePhase::installing:
            return "installing";
        case UpdatePhase::disabled:
            return "disabled";
    }
    return "idle";
}

json::Record serialize_update_status(const UpdateStatus& status) {
    const auto text_or_null = [](const std::optional<std::string>& value) {
        return value ? json::Record(*value) : json::Record(nullptr);
    };
    json::Record out = json::Record::object();
    out["enabled"] = status.enabled;
    out["phase"] = std::string(phase_text(status.phase));
    out["version"] = text_or_null(status.version);
    out["notes"] = text_or_null(status.notes);
    out["received"] = status.received;
    // An unknown length is written as null, which stays distinct from a total of 0.
    out["total"] = status.total ? json::Record(*status.total) : json::Record(nullptr);
    out["error"] = text_or_null(status.error);
    return out;
}

std::string first_code_points(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    // Each step moves pos past one code point. The cut is at the byte offset reached, or at the
    // end when the text runs out first; a limit of 0 gives an empty string.
    for (std::size_t count = 0; count < limit && pos < text.size(); ++count) {
        (void)text::next_code_point(text, pos);
    }
    return std::string(text.substr(0, pos));
}

// --- Cancel channel

std::pair<CancelSender, CancelReceiver> cancel_channel() {
    auto state = std::make_shared<detail::CancelState>();
    return {CancelSender(state), CancelReceiver(state)};
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
    if (this != &other) {
        // The channel this sender held is closed first, which wakes its receiver.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

CancelSender::~CancelSender() {
    close();
}

void CancelSender::close() {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        // The flag is set under the mutex and the wake comes after it. changed and wait_for treat
        // a gone sender like a sent value, so dropping a download's sender wakes its waiting
        // transfer.
        state_->sender_alive = false;
    }
    state_->changed.notify_all();
    state_.reset();
}

bool CancelSender::send(bool value) {
    if (!state_) {
        return false;
    }
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
            return false;
        }
        state_->value = value;
        // value_changed is never cleared once set, so changed stays true after the first send.
        state_->value_changed = true;
    }
    state_->changed.notify_all();
    return true;
}

bool CancelSender::value() const {
    if (!state_) {
        return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

CancelReceiver& CancelReceiver::operator=(CancelReceiver&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

CancelReceiver::~CancelReceiver() {
    close();
}

void CancelReceiver::close() {
    if (!state_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
}

bool CancelReceiver::changed() const {
    // A moved-from receiver answers true, so a loop on it ends instead of waiting.
    if (!state_) {
        return true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->value_changed || !state_->sender_alive;
}

bool CancelReceiver::wait_for(std::chrono::milliseconds limit) const {
    if (!state_) {
        return true;
    }
    std::unique_lock lock(state_->mutex);
    // The predicate absorbs spurious wakeups. The answer is false only when the limit passed with
    // no send and with the sender still alive.
    return state_->changed.wait_for(
        lock, limit, [this] { return state_->value_changed || !state_->sender_alive; });
}

// --- Operation lock

OperationLock::Guard& OperationLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

void OperationLock::Guard::release() {
    if (lock_) {
        // Release ordering pairs with the acquire in try_lock, so what one holder wrote is seen by
        // the next holder.
        lock_->busy_.store(false, std::memory_order_release);
        lock_.reset();
    }
}

std::optional<OperationLock::Guard> OperationLock::try_lock(
    const std::shared_ptr<OperationLock>& lock) {
    bool expected = false;
    // Only the caller that flips false to true wins; every other caller gets nothing at once and
    // never waits.
    if (!lock->busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return std::nullopt;
    }
    return Guard(lock);
}

// --- Updates

Updates::Updates() : operation_lock(std::make_shared<OperationLock>()) {}

std::shared_ptr<Updates> new_updates() {
    return std::make_shared<Updates>();
}

UpdateStatus Updates::current_status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<UpdateRecord> Updates::pending_update() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::optional<std::pair<UpdateRecord, Package>> Updates::downloaded_update() const {
    std::lock_guard lock(mutex_);
    // Both are read under one lock, so the record and the package returned belong together; the
    // package pointer is shared and the bytes are not copied.
    if (!pending_ || !package_) {
        return std::nullopt;
    }
    return std::make_pair(*pending_, package_);
}

std::optional<UpdateStatus> Updates::status_if_package_held() const {
    std::lock_guard lock(mutex_);
    if (!package_) {
        return std::nullopt;
    }
    return status_;
}

void Updates::set_checking() {
    std::lock_guard lock(mutex_);
    status_.enabled = true;
    status_.phase = UpdatePhase::checking;
    status_.error.reset();
}

void Updates::record_check_result(CheckOutcome outcome) {
    std::lock_guard lock(mutex_);
    if (!outcome) {
        // A failed check keeps the earlier record, version and notes, and the phase falls back to
        // what the record allows.
        status_.phase = pending_ ? UpdatePhase::available : UpdatePhase::idle;
        status_.error = std::move(outcome.error().message);
        return;
    }
    if (!outcome->has_value()) {
        status_.version.reset();
        status_.notes.reset();
        status_.phase = UpdatePhase::current;
        pending_.reset();
        return;
    }
    UpdateRecord& record = **outcome;
    status_.version = record.version;
    status_.notes =
        record.notes ? std::optional(first_code_points(*record.notes, NOTES_LIMIT)) : std::nullopt;
    status_.phase = UpdatePhase::available;
    // The record is moved last because its version and notes were copied from it just above.
    pending_ = std::move(record);
}

void Updates::begin_download(CancelSender sender) {
    std::lock_guard lock(mutex_);
    // Resetting first destroys the previous sender, which closes its channel and wakes any earlier
    // transfer.
    cancel_.reset();
    cancel_.emplace(std::move(sender));
    package_.reset();
    status_.phase = UpdatePhase::downloading;
    status_.received = 0;
    status_.total.reset();
    status_.error.reset();
}

void Updates::record_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
    std::lock_guard lock(mutex_);
    status_.received = received;
    status_.total = total;
}

void Updates::finish_download(DownloadOutcome outcome) {
    std::lock_guard lock(mutex_);
    bool cancelled = false;
    if (cancel_) {
        // The sender's own stored value tells whether cancel_update fired; dropping the sender
        // then wakes the receiver.
        cancelled = cancel_->value();
        cancel_.reset();
    }
    // A cancel wins over the outcome: even complete bytes are dropped, and no error is shown.
    if (cancelled || !outcome) {
        status_.phase = UpdatePhase::available;
        package_.reset();
        if (cancelled) {
            status_.error.reset();
        } else {
            status_.error = std::move(outcome.error().message);
        }
        return;
    }
    // begin_download already cleared the error, so a success needs only the phase.
    package_ = std::make_shared<const PackageBytes>(std::move(*outcome));
    status_.phase = UpdatePhase::ready;
}

void Updates::set_installing() {
    std::lock_guard lock(mutex_);
    status_.phase = UpdatePhase::installing;
    status_.error.reset();
}

void Updates::set_ready_with_message(std::string message) {
    std::lock_guard lock(mutex_);
    status_.phase = UpdatePhase::ready;
    status_.error = std::move(message);
}

// Only an unreadable or absent channel changes the phase. A valid one sets enabled and leaves the
// phase, so a state once disabled stays so until another command moves it.
UpdateStatus Updates::apply_channel(const Result<std::optional<UpdaterConfig>>& channel) {
    std::lock_guard lock(mutex_);
    if (!channel) {
        status_.enabled = false;
        status_.phase = UpdatePhase::disabled;
        status_.error = channel.error().message;
    } else if (!channel->has_value()) {
        status_.enabled = false;
        status_.phase = UpdatePhase::disabled;
    } else {
        status_.enabled = true;
    }
    return status_;
}

void Updates::signal_cancel() {
    std::lock_guard lock(mutex_);
    if (cancel_) {
        (void)cancel_->send(true);
    }
}

void Updates::end_operation() {
    std::lock_guard lock(mutex_);
    // Only a phase left mid-operation is repaired; an outcome already recorded is kept.
    if (status_.phase != UpdatePhase::checking && status_.phase != UpdatePhase::downloading) {
        return;
    }
    cancel_.reset();
    status_.phase = pending_ ? UpdatePhase::available : UpdatePhase::idle;
    status_.error = std::string(messages::OPERATION_INTERRUPTED);
}

UpdateStatus update_status(const PluginSettings& plugins, Updates& updates) {
    return updates.apply_channel(read_updater_config(plugins));
}

UpdateStatus cancel_update(Updates& updates) {
    // The status is read after the signal, and the phase still says downloading until
    // finish_download records the cancel.
    updates.signal_cancel();
    return updates.current_status();
}

}  // namespace tovrin::updates
