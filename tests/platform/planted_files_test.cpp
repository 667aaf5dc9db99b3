// The file primitives against whatever can stand at a name in the program's own folders: each
// answers at once, refuses what is not its kind of file, and leaves everything outside as it
// was.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/planted.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Planted;

// A byte cap for read_regular_file. The planted oversized file exceeds it, and exactly this many
// bytes are still accepted.
constexpr std::size_t LIMIT = 64;

// Builds the octal digits from the low end. For 0600 (384): 384&7=0, then 48&7=0, then 6&7=6,
// giving "600" and finally "0600". The do-while still gives "00" for 0.
std::string octal(mode_t mode) {
    std::string text;
    do {
        text.insert(text.begin(), static_cast<char>('0' + (mode & 7)));
        mode >>= 3;
    } while (mode != 0);
    return "0" + text;
}

// "ok: <what the name holds afterwards>" or "error: <message>".
template <class T>
std::string outcome(const Result<T>& result, const fs::path& at) {
    if (!result) {
        return "error: " + result.error().message;
    }
    std::error_code error;
    const auto status = fs::symlink_status(at, error);
    if (fs::is_directory(status)) {
        struct stat info {};
        ::lstat(at.c_str(), &info);
        return "ok: directory " + octal(info.st_mode & 07777);
    }
    if (!fs::is_regular_file(status)) {
        return "ok: no regular file";
    }
    struct stat info {};
    ::lstat(at.c_str(), &info);
    std::string text =
        "ok: file " + octal(info.st_mode & 07777) + " \"" + test_support::read_bytes(at) + "\"";
    // Only string results carry content, so only reads append what was read.
    if constexpr (std::is_same_v<T, std::string>) {
        text += " read \"" + *result + "\"";
    }
    return text;
}

// expected is the exact outcome string for that kind, prefixed where the test adds a prefix of its
// own.
struct Case {
    std::optional<Planted> planted;  // nothing: the name is free, or holds the program's file
    std::string expected;
};

// Runs one operation against each planted kind at `name` in a fresh folder.
void check_each(const char* operation, const std::vector<Case>& cases,
                const std::function<std::string(const fs::path&)>& run,
                const std::function<void(const fs::path&)>& own_file = {}) {
    for (const Case& c : cases) {
        const std::string what = c.planted ? std::string(test_support::planted_name(*c.planted))
                                           : std::string("the program's own file");
        // Kinds this process cannot make are reported and skipped rather than failed.
        if (c.planted && !test_support::can_plant(*c.planted)) {
            std::printf("%s with %s: left out, this process cannot make one\n", operation,
                        what.c_str());
            continue;
        }
        SCOPED_TRACE(std::string(operation) + " with " + what);
        // Each case gets a fresh folder and its own record of the outside, so no case sees
        // another's leftovers.
        test_support::TempDir dir;
        test_support::Outside outside;
        const fs::path at = dir / "runtime-file";
        if (c.planted) {
            test_support::plant(*c.planted, at, outside);
        } else if (own_file) {
            own_file(at);
        }
        std::string got;
        // Resetting first makes the memory bound measure only this operation, for example a read
        // from a device that never ends.
        test_support::reset_peak_memory();
        // An empty result means the operation did not finish within 5 seconds.
        const auto took = test_support::run_bounded([&] { got = run(at); }, 5s, at);
        EXPECT_TRUE(took.has_value()) << "it waited";
        // 256 << 20 bytes is 256 MiB.
        EXPECT_LT(test_support::peak_memory_bytes(), std::uint64_t{256} << 20);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(outside.changes(), "");
        // The files inside a planted directory must survive whatever the operation did at its
        // name.
        if (c.planted == Planted::directory) {
            EXPECT_EQ(test_support::read_bytes(at / "kept.txt"), "kept");
        }
    }
}

TEST(PlantedFiles, ReadingTakesOnlyARegularFileWithinItsLimit) {
    // What no program leaves at its own name is told apart from what the system refuses.
    const auto read = [](const fs::path& at) {
        auto content = read_regular_file(at, LIMIT);
        // Success gets no prefix. ErrorKind::foreign_file gets "foreign ". Any other failure gets
        // "refused ", so only the directory case reads as refused.
        const std::string kind = content                                           ? ""
                                 : content.error().kind == ErrorKind::foreign_file ? "foreign "
                                                                                   : "refused ";
        return kind + outcome(content, at);
    };
    // Every link kind gives this same message, whether it dangles or points at a file, directory
    // or device.
    const std::string link = "foreign error: Too many levels of symbolic links";
    const std::string not_regular = "foreign error: not a regular file";
    check_each("read",
               {
                   {std::nullopt, "ok: file 0600 \"record\" read \"record\""},
                   {Planted::fifo, not_regular},
                   {Planted::directory, "refused error: Is a directory"},
                   {Planted::link_to_outside, link},
                   {Planted::dangling_link, link},
                   {Planted::link_to_directory, link},
                   {Planted::link_to_device, link},
                   {Planted::oversized, "foreign error: larger than 64 bytes"},
                   // Opening these fails (ENXIO, ENODEV), or gives what never ends.
                   {Planted::socket, not_regular},
                   {Planted::zero_device, not_regular},
                   {Planted::driverless_device, not_regular},
                   {Planted::unknown_minor, not_regular},
               },
               read, [](const fs::path& at) {
                   // The program's own file: "record" with mode 0600, read back whole.
                   test_support::write_bytes(at, "record");
                   ::chmod(at.c_str(), 0600);
               });

    // The limit itself is allowed; one byte more is not.
    test_support::TempDir dir;
    // Exactly 64 bytes is read, and 65 fails. A missing name is reported as not_found, not as
    // foreign.
    test_support::write_bytes(dir / "f", std::string(LIMIT, 'x'));
    EXPECT_EQ(read_regular_file(dir / "f", LIMIT), std::string(LIMIT, 'x'));
    test_support::write_bytes(dir / "f", std::string(LIMIT + 1, 'x'));
    EXPECT_FALSE(read_regular_file(dir / "f", LIMIT).has_value());
    EXPECT_EQ(read_regular_file(dir / "missing", LIMIT).error().kind, ErrorKind::not_found);
}

TEST(PlantedFiles, ANewFileTakesThePlaceOfAnythingButADirectory) {
    // Every replaced kind ends as a regular 0600 file holding only "new". The own file started as
    // 0644 "old and longer", so its old mode and tail are both gone.
    const std::string made = "ok: file 0600 \"new\"";
    check_each(
        "create",
        {
            {std::nullopt, made},  // a leftover of the program's, open to others
            {Planted::fifo, made},
            {Planted::directory, "error: Is a directory"},
            {Planted::link_to_outside, made},
            {Planted::dangling_link, made},
            {Planted::hard_link, made},
            {Planted::oversized, made},
            {Planted::link_to_directory, made},
            {Planted::socket, made},
            {Planted::zero_device, made},
            {Planted::driverless_device, made},
        },
        [](const fs::path& at) {
            // The outcome is taken after close, so it shows what is left on disk.
            auto file = WritableFile::create(at);
            if (file) {
                EXPECT_TRUE(file->write("new").has_value());
                EXPECT_TRUE(file->close().has_value());
            }
            return outcome(file, at);
        },
        [](const fs::path& at) {
            test_support::write_bytes(at, "old and longer");
            ::chmod(at.c_str(), 0644);
        });
}

TEST(PlantedFiles, AppendingWritesOnlyToTheProgramsOwnRegularFile) {
    const std::string link = "error: Too many levels of symbolic links";
    const std::string not_regular = "error: not a regular file";
    check_each(
        "append",
        {
            // Made private again: only this name refers to it.
            {std::nullopt, "ok: file 0600 \"old\nline\n\""},
            {Planted::fifo, not_regular},
            {Planted::directory, "error: Is a directory"},
            {Planted::link_to_outside, link},
            {Planted::dangling_link, link},
            {Planted::hard_link, "error: other names (hard links) refer to the same file"},
            {Planted::link_to_directory, link},
            {Planted::socket, not_regular},
            {Planted::zero_device, not_regular},
            {Planted::driverless_device, not_regular},
            {Planted::unknown_minor, not_regular},
        },
        [](const fs::path& at) { return outcome(append_line(at, "line\n"), at); },
        [](const fs::path& at) {
            // The own file ends with a line feed, so the new line follows directly.
            test_support::write_bytes(at, "old\n");
            ::chmod(at.c_str(), 0644);
        });
}

TEST(PlantedFiles, APrivateDirectoryIsOnlyARealDirectoryOfThisUser) {
    const std::string link = "error: Too many levels of symbolic links";
    // A real directory of this user is made 0700 whether it was the program's own or planted.
    // Non-directories answer "File exists", and links answer the link error.
    check_each(
        "make a private directory",
        {
            {std::nullopt, "ok: directory 0700"},  // the program's own, opened up: private again
            {Planted::fifo, "error: File exists"},
            {Planted::directory, "ok: directory 0700"},
            {Planted::link_to_outside, link},
            {Planted::dangling_link, link},
            {Planted::oversized, "error: File exists"},
            {Planted::link_to_directory, link},
            {Planted::socket, "error: File exists"},
            {Planted::driverless_device, "error: File exists"},
        },
        [](const fs::path& at) { return outcome(create_private_directory(at), at); },
        [](const fs::path& at) {
            fs::create_directory(at);
            ::chmod(at.c_str(), 0755);
        });

    // Another user's directory (which only the superuser can make here) is refused as it is.
    if (::geteuid() == 0) {
        test_support::TempDir dir;
        fs::create_directory(dir / "theirs");
        ::chmod((dir / "theirs").c_str(), 0755);
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(outcome(create_private_directory(dir / "theirs"), dir / "theirs"),
                  "error: Permission denied");
        // The refused directory keeps its 0755 mode, so the refusal changed nothing.
        EXPECT_EQ(fs::status(dir / "theirs").permissions(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
    }
}

}  // namespace
}  // namespace tovrin::platform
