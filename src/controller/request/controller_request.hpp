#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "controller/dependencies.hpp"

// The file protocol between the client and the system controller, in the runtime directory.
namespace tovrin::controller {

inline constexpr std::string_view READY_FILE = "windows-controller.ready";
inline constexpr std::string_view REQUEST_FILE = "windows-controller.command";
inline constexpr std::string_view REPLY_FILE_PREFIX = "windows-controller.response.";

// The most the controller's files are read up to. A readiness record or a PID file is a number
// or two; a reply a status line or the controller's error text. A file that holds more is none
// of these: a record is refused as unreadable, and a reply ends the exchange at once as
// malformed.
inline constexpr std::size_t RECORD_FILE_LIMIT = 4096;
inline constexpr std::size_t REPLY_FILE_LIMIT = 65536;

// The readiness record: the client process that launched the controller, and the controller's
// own process.
struct ReadinessRecord {
    std::uint32_t owner_pid = 0;
    std::uint32_t controller_pid = 0;

    friend bool operator==(const ReadinessRecord&, const ReadinessRecord&) = default;
};

// UTF-8 text split at Unicode white space, the empty pieces dropped. Text that is not UTF-8
// gives nothing.
std::optional<std::vector<std::string_view>> white_space_tokens(std::string_view text);

// Exactly two unsigned 32-bit decimal numbers separated by white space, white space around them
// allowed.
std::optional<ReadinessRecord> parse_readiness_record(std::string_view text);

// Whether the record in `runtime_dir` names this process as owner and a running controller.
bool readiness_record_is_ready(const std::filesystem::path& runtime_dir, ProcessRunner& processes);

// One request exchange at a time in this process, across every thread.
extern std::mutex& CONTROLLER_REQUEST_LOCK;

// "<pid>-<nanoseconds since 1970>"; fails with "Некорректное системное время" before 1970.
Result<std::string> request_id(std::uint32_t process_id, std::chrono::system_clock::time_point now);

// One exchange: waits for `lock` and for the previous request to be taken, removes replies left
// by earlier exchanges, writes the request under a temporary name and renames it into place, and
// waits for the reply, which it deletes.
// Everything, waiting for the lock included, must end within `timeout` of the start; while it
// waits, a controller that is no longer ready ends the exchange at once. Gives the reply text.
Result<std::string> send_controller_request(const ConnectionDependencies& deps,
                                            const std::filesystem::path& runtime_dir,
                                            std::string_view command, std::mutex& lock,
                                            std::chrono::milliseconds timeout,
                                            const std::function<bool()>& controller_is_ready);

// The reply's lines: leading U+FEFF skipped, lines ended by LF or CRLF.
std::vector<std::string_view> reply_lines(std::string_view reply);

// Success for "ok"; the controller's own text, or a text of ours, for "error"; a failure for
// anything else.
Result<> parse_controller_reply(std::string_view reply);

}  // namespace tovrin::controller
