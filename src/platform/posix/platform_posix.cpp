#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>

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
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        return fail(system_text(error), error == ENOENT ? ErrorKind::not_found : ErrorKind::other);
    }

    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return fail(system_text(error));
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

Result<WritableFile> WritableFile::create(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail(system_text(errno));
    }
    WritableFile file(fd);
    // A file left over from before keeps its mode when truncated; the new content is private.
    if (::fchmod(fd, 0600) != 0) {
        return fail(system_text(errno));
    }
    return file;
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
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
            return fail(system_text(errno));
        }
        return {};
    }
    return fail(system_text(error));
}

Result<> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return fail(system_text(errno));
    }
    // A file made open to others before (by hand, or by an older version) is made private too.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(system_text(error));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            return fail(system_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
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
