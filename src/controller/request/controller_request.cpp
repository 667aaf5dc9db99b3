/*
 * Implements the client side of the file exchange with the system controller.
 * send_controller_request runs one exchange under a caller-given mutex: it waits for the previous
 * request file to be taken, sweeps stale replies, writes "<id> <command>" under a temporary name
 * and renames it into place. It then polls for the reply named after the id. Every wait shares one
 * deadline and ends early when controller_is_ready turns false. readiness_record_is_ready checks
 * the ready file through parse_readiness_record, and parse_controller_reply turns reply text into
 * success or an error text through reply_lines.
 */
#include "controller/request/controller_request.hpp"

#include <system_error>

#include "base/numbers.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "controller/messages.hpp"
#include "platform/platform.hpp"

namespace tovrin::controller {

namespace {

namespace fs = std::filesystem;

// Only these three commands go out; any other fails before the lock or any file is touched.
bool is_command(std::string_view command) {
    return command == "start" || command == "stop" || command == "status";
}

bool file_exists(const fs::path& path) {
    std::error_code error;
    // An error while checking counts as absent, so a request file that cannot be examined ends the
    // wait for it.
    return fs::exists(path, error) && !error;
}

// A whole regular file of at most `limit` bytes that is UTF-8 text.
std::optional<std::string> read_text(const fs::path& path, std::size_t limit) {
    auto bytes = platform::read_regular_file(path, limit);
    if (!bytes || !text::is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// The UTF-8 form of U+FEFF, which reply_lines strips from the front of a reply.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// A listing error just stops the sweep. Stale replies cannot be mistaken for the new one, because
// each exchange reads only the file carrying its own id.
void remove_leftover_replies(const fs::path& runtime_dir) {
    std::error_code error;
    for (fs::directory_iterator entry(runtime_dir, error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with(REPLY_FILE_PREFIX)) {
            files::remove_quietly(entry->path());
        }
    }
}

}  // namespace

std::mutex& CONTROLLER_REQUEST_LOCK = *new std::mutex();  // never destroyed: threads use it

// Tokens are views into `text`, so the caller must keep it alive. Example: " 12\t34 " gives "12"
// and "34". One invalid sequence anywhere fails the whole text.
std::optional<std::vector<std::string_view>> white_space_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    std::size_t start = 0;
    bool in_token = false;
    while (pos < text.size()) {
        // `here` is the byte offset where the code point starts, and next_code_point moves pos
        // past it, so the substr bounds are bytes, not code points.
        const std::size_t here = pos;
        const auto code_point = text::next_code_point(text, pos);
        if (!code_point) {
            return std::nullopt;
        }
        const bool blank = text::is_white_space(*code_point);
        if (blank && in_token) {
            tokens.push_back(text.substr(start, here - start));
            in_token = false;
        } else if (!blank && !in_token) {
            start = here;
            in_token = true;
        }
    }
    // A token that runs to the end of the text has no closing blank, so it is added here.
    if (in_token) {
        tokens.push_back(text.substr(start));
    }
    return tokens;
}

std::optional<ReadinessRecord> parse_readiness_record(std::string_view text) {
    const auto tokens = white_space_tokens(text);
    // A single number, or three such as "1 2 3", is refused.
    if (!tokens || tokens->size() != 2) {
        return std::nullopt;
    }
    const auto owner = parse_u32_decimal((*tokens)[0]);
    const auto controller = parse_u32_decimal((*tokens)[1]);
    if (!owner || !controller) {
        return std::nullopt;
    }
    return ReadinessRecord{*owner, *controller};
}

bool readiness_record_is_ready(const fs::path& runtime_dir, ProcessRunner& processes) {
    const auto text = read_text(runtime_dir / READY_FILE, RECORD_FILE_LIMIT);
    if (!text) {
        return false;
    }
    const auto record = parse_readiness_record(*text);
    // Ready only when this process launched the controller and that PID still runs; a record left
    // by an earlier client process fails the owner test.
    return record && record->owner_pid == processes.current_process_id() &&
           processes.is_process_alive(record->controller_pid);
}

Result<std::string> request_id(std::uint32_t process_id,
                               std::chrono::system_clock::time_point now) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    // A clock before 1970 gives a negative count. Otherwise pid 4120 at 1.5 s past the epoch gives
    // "4120-1500000000".
    if (since.count() < 0) {
        return fail(std::string(messages::BAD_SYSTEM_TIME));
    }
    return std::to_string(process_id) + "-" + std::to_string(since.count());
}

Result<std::string> send_controller_request(const ConnectionDependencies& deps,
                                            const fs::path& runtime_dir, std::string_view command,
                                            std::mutex& lock, std::chrono::milliseconds timeout,
                                            const std::function<bool()>& controller_is_ready) {
    if (!is_command(command)) {
        return fail(std::string(messages::BAD_CONTROLLER_COMMAND));
    }
    const Clock& clock = *deps.clock;
    const timings::Controller& timings = deps.timings;
    // The deadline is taken before the lock wait, so time spent waiting for the lock counts
    // against the timeout.
    const auto deadline = clock.now() + timeout;
    const auto timed_out = [&] { return fail(std::string(messages::CONTROLLER_TIMEOUT)); };

    // try_lock is polled instead of lock() because a blocking lock could outlast the deadline.
    std::unique_lock held(lock, std::defer_lock);
    for (;;) {
        if (clock.now() >= deadline) {
            return timed_out();
        }
        if (held.try_lock()) {
            break;
        }
        clock.sleep(timings.request_lock_retry);
    }

    const std::uint32_t app_pid = deps.processes->current_process_id();
    auto id = request_id(app_pid, clock.system_now());
    if (!id) {
        return std::unexpected(id.error());
    }
    const fs::path request = runtime_dir / REQUEST_FILE;
    // The pid in the temporary name keeps two client processes from writing the same file. The id
    // in the reply name lets each exchange pick out its own reply.
    const fs::path temporary =
        runtime_dir / (std::string(REQUEST_FILE) + "." + std::to_string(app_pid));
    const fs::path reply = runtime_dir / (std::string(REPLY_FILE_PREFIX) + *id);

    // A request whose reply never came stays until the controller takes it.
    while (file_exists(request)) {
        if (clock.now() >= deadline) {
            return timed_out();
        }
        if (!controller_is_ready()) {
            return fail(std::string(messages::CONTROLLER_STOPPED));
        }
        clock.sleep(timings.request_file_poll);
    }
    // Checked again because the loop can sleep past the deadline and then exit once the file is
    // gone.
    if (clock.now() >= deadline) {
        return timed_out();
    }

    // Replies that came after their exchange had given up are never read: they go now, before
    // this exchange waits for its own (no other exchange of this process runs meanwhile).
    remove_leftover_replies(runtime_dir);

    {
        // Writing and syncing under the temporary name before the rename means the controller
        // never sees a half-written request.
        auto file = platform::WritableFile::create(temporary);
        if (!file) {
            return fail(std::string(messages::CREATE_REQUEST_FAILED));
        }
        // Example line: "4120-1500000000 status\n".
        const std::string line = *id + " " + std::string(command) + "\n";
        if (!file->write(line) || !file->sync() || !file->close()) {
            return fail(std::string(messages::SAVE_REQUEST_FAILED));
        }
    }
    if (!platform::rename_replacing(temporary, request)) {
        return fail(std::string(messages::SEND_REQUEST_FAILED));
    }

    for (;;) {
        // A reply that is missing, unreadable or not yet valid UTF-8 is tried again at the next
        // poll; only a foreign file ends the wait early.
        auto bytes = platform::read_regular_file(reply, REPLY_FILE_LIMIT);
        if (bytes && text::is_valid_utf8(*bytes)) {
            // A reply still present after this is removed by the next exchange's sweep.
            files::remove_quietly(reply);
            return std::move(*bytes);
        }
        // Past the bound (or a link, a FIFO, a device) it is no reply still being written, and
        // waiting on would only turn the controller's answer into a time-out.
        if (!bytes && bytes.error().kind == ErrorKind::foreign_file) {
            return fail(std::string(messages::BAD_CONTROLLER_REPLY));
        }
        if (clock.now() >= deadline) {
            return timed_out();
        }
        if (!controller_is_ready()) {
            return fail(std::string(messages::CONTROLLER_STOPPED));
        }
        clock.sleep(timings.reply_poll);
    }
}

std::vector<std::string_view> reply_lines(std::string_view reply) {
    // A loop, so several marks in a row are all skipped.
    while (reply.starts_with(BYTE_ORDER_MARK)) {
        reply.remove_prefix(BYTE_ORDER_MARK.size());
    }
    std::vector<std::string_view> lines;
    // An empty reply gives no lines, and text ending in LF gives no empty last line.
    while (!reply.empty()) {
        const std::size_t end = reply.find('\n');
        std::string_view line = reply.substr(0, end);
        // Only a CR right before an LF is cut; a last line without an LF keeps a trailing CR.
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        reply.remove_prefix(end + 1);
    }
    return lines;
}

// Only the first line decides. "ok\nextra" succeeds. "error\na\r\nb" fails with "a\nb". "OK" or
// empty text gives BAD_CONTROLLER_REPLY.
Result<> parse_controller_reply(std::string_view reply) {
    const auto lines = reply_lines(reply);
    if (!lines.empty() && lines[0] == "ok") {
        return {};
    }
    if (!lines.empty() && lines[0] == "error") {
        std::string message;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (i > 1) {
                message += '\n';
            }
            message += lines[i];
        }
        // A bare "error", or "error" followed by one empty line, falls back to the generic text.
        if (message.empty()) {
            return fail(std::string(messages::CONTROLLER_COMMAND_FAILED));
        }
        return fail(std::move(message));
    }
    return fail(std::string(messages::BAD_CONTROLLER_REPLY));
}

}  // namespace tovrin::controller
