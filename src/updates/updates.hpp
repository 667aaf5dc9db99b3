#pragma once

// The process-wide update state: what the page is shown, the update found by the last check, the
// verified package, the cancel handle of a running download, and the busy guard of the three
// long update commands.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "common/json.hpp"
#include "shell/updater/updater.hpp"
#include "updates/package_bytes.hpp"
#include "updates/update_channel.hpp"

namespace tovrin::updates {

using UpdateRecord = shell::updater::UpdateRecord;

// The downloaded package, shared and never changed.
using Package = std::shared_ptr<const PackageBytes>;

enum class UpdatePhase {
    idle,         // nothing is known
    checking,     // a check runs
    available,    // an update is on record and no package is held
    current,      // the last check found no newer version
    downloading,  // a download runs
    ready,        // a verified package is held
    installing,   // an install runs
    disabled,     // no update channel, or an invalid one
};

std::string_view phase_text(UpdatePhase phase);

// The update state the page polls.
struct UpdateStatus {
    bool enabled = false;
    UpdatePhase phase = UpdatePhase::idle;
    std::optional<std::string> version;
    std::optional<std::string> notes;  // at most NOTES_LIMIT characters
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// Release notes are kept to this many Unicode scalar values.
inline constexpr std::size_t NOTES_LIMIT = 4000;

// {"enabled", "phase", "version", "notes", "received", "total", "error"}, in that order; an
// absent value is null.
json::Record serialize_update_status(const UpdateStatus& status);
inline void to_json(json::Record& out, const UpdateStatus& status) {
    out = serialize_update_status(status);
}

// The first `limit` Unicode scalar values of UTF-8 text.
std::string first_code_points(std::string_view text, std::size_t limit);

// --- The cancel channel of one download: one boolean, created false.

namespace detail {
struct CancelState {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
    bool value_changed = false;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

class CancelSender {
  public:
    CancelSender(CancelSender&& other) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept;
    CancelSender(const CancelSender&) = delete;
    CancelSender& operator=(const CancelSender&) = delete;
    // Dropping the sender closes the channel and wakes the receiver.
    ~CancelSender();

    // Stores the value and wakes the receiver; fails, storing nothing, once the receiver is gone.
    bool send(bool value);
    bool value() const;

  private:
    friend std::pair<CancelSender, class CancelReceiver> cancel_channel();
    explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
    void close();
    std::shared_ptr<detail::CancelState> state_;
};

class CancelReceiver {
  public:
    CancelReceiver(CancelReceiver&& other) noexcept = default;
    CancelReceiver& operator=(CancelReceiver&& other) noexcept;
    CancelReceiver(const CancelReceiver&) = delete;
    CancelReceiver& operator=(const CancelReceiver&) = delete;
    ~CancelReceiver();

    // True once a value was sent or the sender has gone.
    bool changed() const;
    // Waits at most `limit` for that; its answer.
    bool wait_for(std::chrono::milliseconds limit) const;

  private:
    friend std::pair<CancelSender, CancelReceiver> cancel_channel();
    explicit CancelReceiver(std::shared_ptr<detail::CancelState> state)
        : state_(std::move(state)) {}
    void close();
    std::shared_ptr<detail::CancelState> state_;
};

std::pair<CancelSender, CancelReceiver> cancel_channel();

// --- The busy guard of check, download and install: one permit, only ever try-locked.

class OperationLock {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept : lock_(std::move(other.lock_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool holds() const { return lock_ != nullptr; }
        // Frees the permit; nothing when already released. Any thread may release.
        void release();

      private:
        friend class OperationLock;
        explicit Guard(std::shared_ptr<OperationLock> lock) : lock_(std::move(lock)) {}
        std::shared_ptr<OperationLock> lock_;
    };

    // The owned guard, or nothing when the permit is taken.
    static std::optional<Guard> try_lock(const std::shared_ptr<OperationLock>& lock);

  private:
    std::atomic<bool> busy_{false};
};

// --- The state

// A check's outcome: an error message, no newer version (nothing), or the update found.
using CheckOutcome = Result<std::optional<UpdateRecord>>;
// A download's outcome: the package bytes or an error message.
using DownloadOutcome = Result<PackageBytes>;

class Updates {
  public:
    Updates();
    Updates(const Updates&) = delete;
    Updates& operator=(const Updates&) = delete;

    const std::shared_ptr<OperationLock> operation_lock;

    UpdateStatus current_status() const;
    std::optional<UpdateRecord> pending_update() const;
    // The record with the package, when both are held.
    std::optional<std::pair<UpdateRecord, Package>> downloaded_update() const;
    // A copy of the status when a package is held.
    std::optional<UpdateStatus> status_if_package_held() const;

    void set_checking();
    void record_check_result(CheckOutcome outcome);
    void begin_download(CancelSender sender);
    void record_progress(std::uint64_t received, std::optional<std::uint64_t> total);
    void finish_download(DownloadOutcome outcome);
    void set_installing();
    void set_ready_with_message(std::string message);

    // The step of `update_status`: the channel as read decides `enabled` and "disabled".
    UpdateStatus apply_channel(const Result<std::optional<UpdaterConfig>>& channel);
    // Sends true on the cancel channel of a running download, if there is one.
    void signal_cancel();
    // The release of an operation guard: a check or download that did not record its outcome
    // leaves "checking" or "downloading" with the interruption message.
    void end_operation();

  private:
    mutable std::mutex mutex_;
    UpdateStatus status_;
    std::optional<UpdateRecord> pending_;
    Package package_;
    std::optional<CancelSender> cancel_;
};

// A fresh state: disabled, phase "idle", nothing received, nothing pending.
std::shared_ptr<Updates> new_updates();

// Repairs the state when a check or download ends, by any path, without recording its outcome.
class UpdateOperationGuard {
  public:
    explicit UpdateOperationGuard(Updates& updates) : updates_(&updates) {}
    UpdateOperationGuard(const UpdateOperationGuard&) = delete;
    UpdateOperationGuard& operator=(const UpdateOperationGuard&) = delete;
    ~UpdateOperationGuard() { release(); }

    void release() {
        if (updates_ != nullptr) {
            std::exchange(updates_, nullptr)->end_operation();
        }
    }

  private:
    Updates* updates_;
};

// The page's command `update_status`: the channel is read afresh; never fails.
UpdateStatus update_status(const PluginSettings& plugins, Updates& updates);

// The page's command `cancel_update`: signals a running download and gives the status as it
// then stands; never fails.
UpdateStatus cancel_update(Updates& updates);

}  // namespace tovrin::updates
