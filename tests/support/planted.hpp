#pragma once

// What another process of the user, a crash or a damaged disk can leave at a name in the
// program's own folders, and what the tests check afterwards: that the files outside them kept
// their bytes and modes, that nothing waited without end, how much memory it took, and that no
// process the test started outlives it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace tovrin::test_support {

enum class Planted {
    fifo,               // a FIFO nobody reads or writes
    directory,          // a directory holding a file
    link_to_outside,    // a symbolic link to a file outside the program's folders
    dangling_link,      // a symbolic link to a name outside that does not exist
    hard_link,          // a second name of a file outside
    oversized,          // a sparse regular file of 1 GiB
    link_to_directory,  // a symbolic link to a directory outside
    link_to_device,     // a symbolic link to /dev/zero, which never ends
    socket,             // a Unix socket nobody listens on (opening it fails with ENXIO)
    // Device nodes, which only a process allowed to make them (CAP_MKNOD) can plant:
    zero_device,        // a character device of /dev/zero's numbers, which never ends
    driverless_device,  // a character device whose driver is missing (opening it: ENXIO)
    unknown_minor,      // a miscellaneous device no driver answers for (opening it: ENODEV)
};

std::string_view planted_name(Planted kind);

// Whether this process can plant `kind` (device nodes need the right to make them). A table
// leaves out the rows it cannot plant and says so on the standard output.
bool can_plant(Planted kind);

// A file and a directory outside the program's folders, which no planted name may change.
class Outside {
  public:
    Outside();

    std::filesystem::path file() const { return dir_ / "secret.txt"; }
    std::filesystem::path directory() const { return dir_ / "elsewhere"; }
    // Where a dangling link points: a name that must never be created.
    std::filesystem::path missing() const { return dir_ / "never-made"; }

    // Empty while the file keeps its bytes, mode and single name, the directory its mode and
    // emptiness, and the missing name stays missing; otherwise what changed.
    std::string changes() const;

  private:
    TempDir dir_;
};

inline constexpr std::uintmax_t OVERSIZED_BYTES = std::uintmax_t{1} << 30;

// Puts `kind` at `at`, whose directory exists and which must not.
void plant(Planted kind, const std::filesystem::path& at, const Outside& outside);

// Whether the directory planted at `at` still holds what it held: at its name, or moved aside
// whole, beside it, to `<name>.aside-…` by a stand-in that had to free the name.
bool kept_whole(const std::filesystem::path& at);

// Runs `work` and waits at most `limit` for it. A FIFO at `fifo` (if one is there) is opened
// and closed again after the limit, which ends an open or a read waiting on it, so that a test
// that finds a wait reports it instead of hanging. Gives how long the work took, or nothing when
// it had not ended within the limit.
std::optional<std::chrono::milliseconds> run_bounded(const std::function<void()>& work,
                                                     std::chrono::milliseconds limit,
                                                     const std::filesystem::path& fifo);

// While it lives, no file of this process grows past `bytes`, as if the disk were full there: a
// write that would cross the limit writes up to it and the next one fails (EFBIG), with the
// signal the system sends then (SIGXFSZ) ignored. A test that makes one runs no other thread
// that writes files meanwhile.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uintmax_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    std::uintmax_t saved_soft_ = 0;
    void (*saved_handler_)(int) = nullptr;
};

// The process's peak resident memory in bytes since the last reset (since start where the
// system allows no reset).
void reset_peak_memory();
std::uint64_t peak_memory_bytes();

// Every process started below the test process ends with the test, whatever the code under test
// did: while this lives, the test process takes in the processes whose parents end before them
// (it is their subreaper), and when it goes, it kills every process still running below the test
// process and collects those it took in.
class EndsWithTheTest {
  public:
    EndsWithTheTest();
    ~EndsWithTheTest();
    EndsWithTheTest(const EndsWithTheTest&) = delete;
    EndsWithTheTest& operator=(const EndsWithTheTest&) = delete;

  private:
    int was_subreaper_ = 0;
};

// The processes running below `process`: its children, theirs, and so on.
std::vector<std::uint32_t> descendants(std::uint32_t process);

}  // namespace tovrin::test_support
