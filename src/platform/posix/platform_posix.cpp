#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/platform.hpp"

namespace tovrin::platform {

namespace {

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// An environment variable that names an absolute directory; relative values are ignored, as the
// XDG base directory rules ask.
std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";
constexpr std::string_view OTHER_NAMES = "other names (hard links) refer to the same file";

bool is_symbolic_link(const std::filesystem::path& path) {
    struct stat found {};
    return ::lstat(path.c_str(), &found) == 0 && S_ISLNK(found.st_mode);
}

// What stands at the name itself (never what a link there points to) is neither a regular file
// nor a directory: a FIFO, a socket or a device.
bool is_special_file(const std::filesystem::path& path) {
    struct stat found {};
    return ::lstat(path.c_str(), &found) == 0 &&
           (S_ISFIFO(found.st_mode) || S_ISSOCK(found.st_mode) || S_ISCHR(found.st_mode) ||
            S_ISBLK(found.st_mode));
}

std::string larger_than(std::size_t limit) {
    return "larger than " + std::to_string(limit) + " bytes";
}

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads from `fd` to its end; with a limit, a file that holds more is refused once one byte
// beyond it has been read.
Result<std::string> read_to_end(int fd, std::optional<std::size_t> limit) {
    std::string content;
    char buffer[65536];
    for (;;) {
        std::size_t want = sizeof buffer;
        if (limit) {
            want = std::min(want, *limit + 1 - content.size());
        }
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_text(errno));
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (limit && content.size() > *limit) {
            return fail(larger_than(*limit), ErrorKind::foreign_file);
        }
    }
}

}  // namespace

Result<std::filesystem::path> known_folder(KnownFolder folder) {
    const char* variable =
        folder == KnownFolder::roaming_app_data ? "XDG_DATA_HOME" : "XDG_STATE_HOME";
    const char* fallback =
        folder == KnownFolder::roaming_app_data ? ".local/share" : ".local/state";
    if (auto path = absolute_env(variable)) {
        return *path;
    }
    if (auto home = absolute_env("HOME")) {
        return *home / fallback;
    }
    return fail(std::string("neither ") + variable + " nor HOME names an absolute directory");
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

Result<std::string> read_file(const std::filesystem::path& path) {
    const int fd = open_retrying(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return fail(system_text(error), error == ENOENT ? ErrorKind::not_found : ErrorKind::other);
    }
    auto content = read_to_end(fd, std::nullopt);
    ::close(fd);
    return content;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    const int fd = open_retrying(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return fail(system_text(error), ErrorKind::not_found);
        }
        // O_NOFOLLOW's ELOOP is a link at the final name; a loop of links on the way to it is
        // the system's refusal like any other.
        if (error == ELOOP && is_symbolic_link(path)) {
            return fail(system_text(error), ErrorKind::foreign_file);
        }
        // A socket (ENXIO), a device without its driver (ENXIO, ENODEV) or one this user may
        // not open: whatever the system's reason, no program writes such a thing there.
        if (is_special_file(path)) {
            return fail(std::string(NOT_A_REGULAR_FILE), ErrorKind::foreign_file);
        }
        return fail(system_text(error));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(system_text(error));
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        return fail(system_text(EISDIR));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(std::string(NOT_A_REGULAR_FILE), ErrorKind::foreign_file);
    }
    // A sparse file's size costs nothing to learn, and nothing of it is read.
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
        ::close(fd);
        return fail(larger_than(limit), ErrorKind::foreign_file);
    }
    auto content = read_to_end(fd, limit);
    ::close(fd);
    return content;
}

Result<WritableFile> WritableFile::create(const std::filesystem::path& path) {
    // Never opened, so a link's target or a FIFO's reader is never reached; unlinking a link
    // leaves what it points to alone. A directory is kept: what it holds is not ours to drop.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(system_text(errno));
    }
    // Exclusive and without following a link: anything that took the name since is not opened.
    const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(system_text(errno));
    }
    return WritableFile(fd);
}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

WritableFile::~WritableFile() {
    (void)close();
}

Result<> WritableFile::write(std::string_view bytes) {
    if (descriptor_ < 0) {
        return fail(system_text(EBADF));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(descriptor_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(system_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<> WritableFile::sync() {
    if (descriptor_ < 0) {
        return fail(system_text(EBADF));
    }
    if (::fsync(descriptor_) != 0) {
        return fail(system_text(errno));
    }
    return {};
}

Result<> WritableFile::close() {
    if (descriptor_ < 0) {
        return {};
    }
    // close is not retried on EINTR: on Linux the descriptor is gone either way.
    const int result = ::close(std::exchange(descriptor_, -1));
    if (result != 0 && errno != EINTR) {
        return fail(system_text(errno));
    }
    return {};
}

Result<> create_private_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) {
        return {};
    }
    const int made = errno;
    if (made != EEXIST) {
        return fail(system_text(made));
    }
    // What stands at the name, never what a link there points to; another kind of file leaves
    // mkdir's own error.
    if (is_symbolic_link(path)) {
        return fail(system_text(ELOOP));
    }
    const int fd = open_retrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return fail(system_text(error == ENOTDIR ? made : error));
    }
    struct stat info {};
    Result<> result;
    if (::fstat(fd, &info) != 0) {
        result = fail(system_text(errno));
    } else if (info.st_uid != ::geteuid()) {
        // What the system says where it refuses another user's file to this one.
        result = fail(system_text(EACCES));
    } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        result = fail(system_text(errno));
    }
    ::close(fd);
    return result;
}

Result<> append_line(const std::filesystem::path& path, std::string_view line) {
    // Readable too, to see how the file ends; a file the user may only write to is appended to
    // without that look.
    constexpr int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open_retrying(path, O_RDWR | flags, 0600);
    if (fd < 0 && errno == EACCES) {
        fd = open_retrying(path, O_WRONLY | flags, 0600);
    }
    if (fd < 0) {
        const int error = errno;
        // A FIFO without a reader and a socket (ENXIO), a device without its driver: the same
        // refusal as for one that opens.
        return fail(is_special_file(path) ? std::string(NOT_A_REGULAR_FILE) : system_text(error));
    }
    struct stat info {};
    std::optional<std::string> refused;
    if (::fstat(fd, &info) != 0) {
        refused = system_text(errno);
    } else if (!S_ISREG(info.st_mode)) {
        refused = NOT_A_REGULAR_FILE;
    } else if (info.st_nlink != 1) {
        refused = OTHER_NAMES;
    } else if ((info.st_mode & 077) != 0 && info.st_uid == ::geteuid() && ::fchmod(fd, 0600) != 0) {
        // Made open to others before (by hand, or by an older version): private again. Only this
        // name refers to it, so nothing outside the program's folders changes.
        refused = system_text(errno);
    }
    if (refused) {
        ::close(fd);
        return fail(std::move(*refused));
    }
    // A file whose last line was left unfinished (by a crash, or by a version that kept what a
    // failed write left): this line starts on a line of its own all the same.
    std::string text;
    char last = '\n';
    if (info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
        text = "\n";
    }
    text += line;
    // Where the line begins: the end of the file as the first write found it, whoever else
    // appends meanwhile. A write that fails part way (a full disk, a size limit) is cut back to
    // there, so that no part of the line stays to fuse with the next one.
    std::optional<off_t> begins;
    bool first = true;
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            if (begins) {
                (void)::ftruncate(fd, *begins);
            }
            ::close(fd);
            return fail(system_text(error));
        }
        if (std::exchange(first, false)) {
            const off_t after = ::lseek(fd, 0, SEEK_CUR);
            if (after >= n) {
                begins = after - static_cast<off_t>(n);
            }
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {};
}

Result<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return fail(system_text(errno));
    }
    return {};
}

}  // namespace tovrin::platform
