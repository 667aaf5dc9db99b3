// The install step on Linux: the package goes into a fresh directory made by mkdtemp (0700),
// and the installer is started by posix_spawn in a session of its own, with the install mode
// as its one argument.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "shell/updater/install_platform.hpp"

// POSIX asks the program to declare it; glibc declares it as well when _GNU_SOURCE is set.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tovrin::shell::updater {

namespace {

std::string system_text(int error) {
    return std::generic_category().message(error);
}

Result<> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

class PosixInstallPlatform final : public InstallPlatform {
  public:
    Result<std::filesystem::path> write_private_file(const std::filesystem::path& parent,
                                                     std::string_view name,
                                                     std::string_view bytes) override {
        std::string pattern = (parent / "tovrin-update-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return fail("cannot make a directory under " + parent.string() + ": " +
                        system_text(errno));
        }
        const std::filesystem::path directory = pattern;
        const std::filesystem::path file = directory / std::string(name);
        const int fd =
            ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
        if (fd < 0) {
            return fail("cannot create " + file.string() + ": " + system_text(errno));
        }
        auto written = write_all(fd, bytes);
        if (written && ::fchmod(fd, 0700) != 0) {
            written = fail(system_text(errno));
        }
        if (written && ::fsync(fd) != 0) {
            written = fail(system_text(errno));
        }
        if (::close(fd) != 0 && written) {
            written = fail(system_text(errno));
        }
        if (!written) {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
            return fail("cannot write " + file.string() + ": " + written.error().message);
        }
        return file;
    }

    Result<> start_installer(const std::filesystem::path& installer,
                             std::string_view install_mode) override {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Nothing of this process stays open in the installer, whatever was opened without
        // close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // The installer gets the default signal handling (this process ignores SIGPIPE) and
        // an empty signal mask, in a session of its own.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &empty);
        posix_spawnattr_setflags(&attributes,
                                 static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETSIGMASK));

        const std::string program = installer.string();
        const std::string mode(install_mode);
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                                nullptr};
        int error = 0;
        // A descriptor of the just written file that another thread's child still holds for a
        // moment makes the start fail with ETXTBSY; that passes.
        for (int attempt = 0; attempt < 5; ++attempt) {
            pid_t pid = 0;
            error =
                ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
            if (error != ETXTBSY) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            return fail("cannot start " + program + ": " + system_text(error));
        }
        return {};
    }

    void end_process(int status) override { platform::end_process(status); }
};

}  // namespace

InstallPlatform& InstallPlatform::system() {
    static InstallPlatform* platform = new PosixInstallPlatform();  // never destroyed
    return *platform;
}

}  // namespace tovrin::shell::updater
