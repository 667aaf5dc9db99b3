#pragma once

// The operating-system primitives the rest of the program uses. Portable code includes this
// header and never an OS header; posix/ implements it on Linux. Every failure carries the
// system's own error text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tovrin::platform {

// Per-user known folders.
enum class KnownFolder {
    roaming_app_data,  // Linux: $XDG_DATA_HOME, else ~/.local/share
    local_app_data,    // Linux: $XDG_STATE_HOME, else ~/.local/state
};

Result<std::filesystem::path> known_folder(KnownFolder folder);

std::uint32_t current_process_id();

// Reads a whole file. A file, or a directory on its path, that does not exist gives
// ErrorKind::not_found; every other failure (a directory in the file's place among them) gives
// ErrorKind::other.
Result<std::string> read_file(const std::filesystem::path& path);

// A file opened for writing, created or truncated. Closed when destroyed if not closed before.
class WritableFile {
  public:
    static Result<WritableFile> create(const std::filesystem::path& path);

    WritableFile(WritableFile&& other) noexcept;
    WritableFile& operator=(WritableFile&& other) noexcept;
    WritableFile(const WritableFile&) = delete;
    WritableFile& operator=(const WritableFile&) = delete;
    ~WritableFile();

    // Writes all the bytes, retrying short writes.
    Result<> write(std::string_view bytes);
    // Forces the written data to stable storage.
    Result<> sync();
    Result<> close();

  private:
    explicit WritableFile(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

// Renames `from` to `to` in one step; a file already named `to` is replaced, and the name `to`
// never stops referring to a whole file.
Result<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Threads and the process's own command line.

// Names the calling thread; the name is cut to the 15 bytes Linux keeps. A name that cannot be
// set is no failure.
void set_current_thread_name(std::string_view name);

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it to end. Fails,
// with the system's reason, when the thread cannot be created.
Result<> run_on_new_thread(std::size_t stack_size, std::string_view name,
                           const std::function<void()>& work);

// The process's command-line arguments as the system handed them over, program path first.
std::vector<std::string> command_line();

// Starts this program afresh in the place of this process: the same process, its own executable,
// the program path as the only argument. Descriptors are close-on-exec, so nothing of the old
// program stays open. Returns only on failure.
Result<> restart_process();

// Flushes the standard streams and ends the process at once with `status`: no static object is
// destroyed while threads that never end may still use it.
[[noreturn]] void end_process(int status);

}  // namespace tovrin::platform
