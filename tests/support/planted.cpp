/*
 * Plants awkward filesystem objects where code under test expects a plain file: FIFOs, links,
 * sockets, device nodes and a 1 GiB file. Afterwards the helpers check that nothing outside was
 * touched, or that a planted directory survived. Outside writes a file and a directory with known
 * bytes and modes, and changes() compares against those same values. run_bounded runs work on
 * another thread; once past its limit, it opens a planted FIFO to release a blocked open or read.
 * FileSizeLimit, the peak-memory helpers and EndsWithTheTest bound or measure what the code under
 * test does: file size, resident memory and processes left behind.
 */
#include "support/planted.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/platform.hpp"

namespace tovrin::test_support {

namespace {

namespace fs = std::filesystem;

// Outside writes these, and changes() compares against the same constants, so any change to the
// outside file or directory is reported.
constexpr std::string_view SECRET = "the user's own file\n";
constexpr mode_t SECRET_MODE = 0640;
constexpr mode_t ELSEWHERE_MODE = 0755;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // lstat, so a link reports its own mode, not its target's; 0 when the path is missing.
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// A Unix socket bound at `at` and closed again. The address names the directory through its
// descriptor, since a socket's address holds at most 107 bytes and a test's folders are longer.
void plant_socket(const fs::path& at) {
    // O_PATH opens the directory without reading it, only so it can be named under /proc/self/fd.
    const int dir = ::open(at.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0) << at;
    const std::string name = "/proc/self/fd/" + std::to_string(dir) + "/" + at.filename().string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less keeps at least one zeroed byte after the name, which ends the path.
    ASSERT_LT(name.size(), sizeof address.sun_path) << name;
    std::memcpy(address.sun_path, name.data(), name.size());
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    const int bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is saved before the closes, which may overwrite it.
    const int error = errno;
    ::close(socket);
    ::close(dir);
    ASSERT_EQ(bound, 0) << std::strerror(error);
}

// A miscellaneous device (major 10) whose minor no driver has taken here.
dev_t unknown_misc_device() {
    std::set<unsigned> taken;
    std::ifstream misc("/proc/misc");
    unsigned minor = 0;
    std::string name;
    while (misc >> minor >> name) {
        taken.insert(minor);
    }
    // Minors that /proc/misc lists (lines of minor and name) are taken. The search runs down from
    // 250 to 65 for a free one and falls back on 250 when all are taken.
    for (unsigned candidate = 250; candidate > 64; --candidate) {
        if (!taken.contains(candidate)) {
            return ::makedev(10, candidate);
        }
    }
    return ::makedev(10, 250);
}

// A character device node at `at` whose open for reading fails with `expected` (0: opens).
void plant_device(const fs::path& at, dev_t device, int expected) {
    ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, device), 0) << std::strerror(errno);
    // O_NONBLOCK and O_NOCTTY keep the probe from blocking or from making the node a controlling
    // terminal; only the errno is kept.
    const int fd = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        ::close(fd);
    }
    ASSERT_EQ(error, expected) << "the device planted at " << at
                               << " opens otherwise: " << std::strerror(error);
}

bool is_device(Planted kind) {
    return kind == Planted::zero_device || kind == Planted::driverless_device ||
           kind == Planted::unknown_minor;
}

}  // namespace

bool can_plant(Planted kind) {
    if (!is_device(kind)) {
        return true;
    }
    // Making a device node needs privilege. One probe with /dev/zero's numbers (1, 5) is made per
    // process and its answer cached; kinds that are not devices need nothing.
    static const bool may_make_devices = [] {
        TempDir dir;
        return ::mknod((dir / "probe").c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0;
    }();
    return may_make_devices;
}

std::string_view planted_name(Planted kind) {
    switch (kind) {
        case Planted::fifo:
            return "a FIFO";
        case Planted::directory:
            return "a directory";
        case Planted::link_to_outside:
            return "a link to a file outside";
        case Planted::dangling_link:
            return "a dangling link";
        case Planted::hard_link:
            return "a hard link to a file outside";
        case Planted::oversized:
            return "a 1 GiB file";
        case Planted::link_to_directory:
            return "a link to a directory outside";
        case Planted::link_to_device:
            return "a link to /dev/zero";
        case Planted::socket:
            return "a Unix socket";
        case Planted::zero_device:
            return "a device like /dev/zero";
        case Planted::driverless_device:
            return "a device without its driver";
        case Planted::unknown_minor:
            return "a device no driver answers for";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

Outside::Outside() {
    // chmod after writing gives the exact mode whatever the umask, which changes() relies on.
    write_bytes(file(), SECRET);
    ::chmod(file().c_str(), SECRET_MODE);
    fs::create_directory(directory());
    ::chmod(directory().c_str(), ELSEWHERE_MODE);
}

std::string Outside::changes() const {
    std::string changed;
    struct stat info {};
    // A missing file, or one replaced by a link or another type, ends the check at once, since its
    // bytes and mode would mean nothing.
    if (::lstat(file().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return "the outside file is gone";
    }
    if (read_bytes(file()) != SECRET) {
        changed += "the outside file's bytes changed; ";
    }
    if ((info.st_mode & 07777) != SECRET_MODE) {
        changed += "the outside file's mode changed; ";
    }
    if (mode_of(directory()) != ELSEWHERE_MODE) {
        changed += "the outside directory's mode changed; ";
    }
    std::error_code error;
    // An entry in the directory or an error reading it both count as a change.
    if (!fs::is_empty(directory(), error) || error) {
        changed += "something was written into the outside directory; ";
    }
    // symlink_status, so even a dangling link made at the missing name counts.
    if (fs::exists(fs::symlink_status(missing(), error))) {
        changed += "the name a dangling link points to was created; ";
    }
    return changed;
}

void plant(Planted kind, const fs::path& at, const Outside& outside) {
    switch (kind) {
        case Planted::fifo:
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
            return;
        case Planted::directory:
            // kept.txt lets kept_whole check later that the directory was neither emptied nor
            // replaced.
            fs::create_directory(at);
            write_bytes(at / "kept.txt", "kept");
            return;
        case Planted::link_to_outside:
            fs::create_symlink(outside.file(), at);
            return;
        case Planted::dangling_link:
            fs::create_symlink(outside.missing(), at);
            return;
        case Planted::hard_link:
            fs::create_hard_link(outside.file(), at);
            return;
        case Planted::oversized: {
            // O_EXCL fails if anything already sits at the path; ftruncate extends the file to
            // OVERSIZED_BYTES without writing its zeros.
            const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << at;
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(OVERSIZED_BYTES)), 0);
            ::close(fd);
            return;
        }
        case Planted::link_to_directory:
            fs::create_symlink(outside.directory(), at);
            return;
        case Planted::link_to_device:
            fs::create_symlink("/dev/zero", at);
            return;
        case Planted::socket:
            plant_socket(at);
            return;
        case Planted::zero_device:
            plant_device(at, ::makedev(1, 5), 0);
            return;
        case Planted::driverless_device:
            // Major 0 has no character driver.
            plant_device(at, ::makedev(0, 0), ENXIO);
            return;
        case Planted::unknown_minor:
            // The device node is expected to fail with ENODEV here, unlike ENXIO for major 0.
            plant_device(at, unknown_misc_device(), ENODEV);
            return;
    }
}

bool kept_whole(const fs::path& at) {
    std::error_code error;
    // A directory still in place is checked directly. Otherwise a sibling whose name starts with
    // the name plus ".aside-" and holds kept.txt counts: for "pkg", an entry "pkg.aside-…". Only
    // the first such sibling is read.
    if (fs::is_directory(fs::symlink_status(at, error))) {
        return read_bytes(at / "kept.txt") == "kept";
    }
    const std::string aside = at.filename().string() + ".aside-";
    for (const auto& entry : fs::directory_iterator(at.parent_path(), error)) {
        if (entry.path().filename().string().starts_with(aside) &&
            fs::is_regular_file(entry.path() / "kept.txt", error)) {
            return read_bytes(entry.path() / "kept.txt") == "kept";
        }
    }
    return false;
}

std::optional<std::chrono::milliseconds> run_bounded(const std::function<void()>& work,
                                                     std::chrono::milliseconds limit,
                                                     const fs::path& fifo) {
    const auto started = std::chrono::steady_clock::now();
    // launch::async runs work on a thread of its own. The future's destructor would wait for it,
    // so the function cannot return while work still runs.
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(limit) == std::future_status::ready) {
        // get() rethrows any exception that work threw.
        done.get();
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
    }
    // Both ends at once: a waiting open for reading or for writing returns, and a read that
    // follows ends when this end closes.
    std::error_code error;
    if (!fifo.empty() && fs::is_fifo(fs::symlink_status(fifo, error))) {
        for (int round = 0;
             round < 50 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
             ++round) {
            // O_RDWR opens a FIFO without waiting for a peer, which releases a reader or writer
            // blocked in open. It is retried up to 50 times, 20 ms apart, for about a second.
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // If work still blocks after that, this waits without bound; nullopt tells the caller the
    // limit was passed.
    done.wait();
    return std::nullopt;
}

FileSizeLimit::FileSizeLimit(std::uintmax_t bytes) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    saved_soft_ = limit.rlim_cur;
    // Only the soft limit changes. The hard limit stays, and a byte count above it makes setrlimit
    // fail.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0) << std::strerror(errno);
}

FileSizeLimit::~FileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Restores the saved soft limit under whatever hard limit is current.
    limit.rlim_cur = static_cast<rlim_t>(saved_soft_);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0) << std::strerror(errno);
    ::signal(SIGXFSZ, saved_handler_);
}

void reset_peak_memory() {
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "we")) {
        // Writing 5 to clear_refs resets the peak resident size, VmHWM, that peak_memory_bytes
        // reads.
        std::fputs("5", clear);
        std::fclose(clear);
    }
}

std::uint64_t peak_memory_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // VmHWM is given in kB: "VmHWM:   2048 kB" gives 2048 * 1024 = 2097152 bytes. stoull
            // skips the blanks and stops at the unit.
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    // 0 when the VmHWM line is absent.
    return 0;
}

EndsWithTheTest::EndsWithTheTest() {
    ::prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper_);
    // As a subreaper, this process adopts the orphans of its descendants, so they stay in its tree
    // for the destructor to find. The setting read just before is restored there.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

EndsWithTheTest::~EndsWithTheTest() {
    const auto self = platform::current_process_id();
    // Killed from the top down, so that no parent starts anything more meanwhile; each one that
    // was taken in is collected (one with a Process of its own is collected by it or its
    // background reaper, and waiting for it here fails harmlessly).
    for (int round = 0; round < 10; ++round) {
        // Killing a parent can hand its children to this process, so the tree is walked again each
        // round, for up to 10 rounds, until nothing is left.
        const std::vector<std::uint32_t> left = descendants(self);
        if (left.empty()) {
            break;
        }
        for (const std::uint32_t pid : left) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
        for (const std::uint32_t pid : left) {
            ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        }
        // The pause lets the killed processes end and their orphans be reparented before the
        // second collection and the next walk.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const std::uint32_t pid : left) {
            ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
        }
    }
    // Anything still alive after 10 rounds fails the test.
    EXPECT_EQ(descendants(self), std::vector<std::uint32_t>{}) << "processes outlived the test";
    ::prctl(PR_SET_CHILD_SUBREAPER, was_subreaper_);
}

// Walks the tree depth first with an explicit stack. A process whose children cannot be listed
// counts as having none.
std::vector<std::uint32_t> descendants(std::uint32_t process) {
    std::vector<std::uint32_t> found;
    std::vector<std::uint32_t> parents{process};
    while (!parents.empty()) {
        const std::uint32_t parent = parents.back();
        parents.pop_back();
        for (const std::uint32_t child :
             platform::child_process_ids(parent).value_or(std::vector<std::uint32_t>())) {
            // A process that has ended but is not yet collected runs nothing.
            if (platform::is_process_alive(child)) {
                found.push_back(child);
            }
            // Pushed even when not alive, so any children still listed under it are walked too.
            parents.push_back(child);
        }
    }
    return found;
}

}  // namespace tovrin::test_support
