#include "support/planted.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace tovrin::test_support {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view SECRET = "the user's own file\n";
constexpr mode_t SECRET_MODE = 0640;
constexpr mode_t ELSEWHERE_MODE = 0755;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

}  // namespace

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
    }
    return "?";
}

Outside::Outside() {
    write_bytes(file(), SECRET);
    ::chmod(file().c_str(), SECRET_MODE);
    fs::create_directory(directory());
    ::chmod(directory().c_str(), ELSEWHERE_MODE);
}

std::string Outside::changes() const {
    std::string changed;
    struct stat info {};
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
    if (!fs::is_empty(directory(), error) || error) {
        changed += "something was written into the outside directory; ";
    }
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
    }
}

std::optional<std::chrono::milliseconds> run_bounded(const std::function<void()>& work,
                                                     std::chrono::milliseconds limit,
                                                     const fs::path& fifo) {
    const auto started = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(limit) == std::future_status::ready) {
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
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    done.wait();
    return std::nullopt;
}

void reset_peak_memory() {
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "we")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
}

std::uint64_t peak_memory_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

}  // namespace tovrin::test_support
