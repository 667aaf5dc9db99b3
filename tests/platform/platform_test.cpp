/*
 * Tests for folder lookup from the environment, whole-file reads, writing and replacing files,
 * appending a line under a size limit, and starting detached threads. ScopedEnv changes
 * environment variables for one case and puts them back when it goes out of scope. FileSizeLimit
 * lets the append cases fail the way a full disk would.
 */
#include "platform/platform.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/planted.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::platform {
namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
  public:
    // Only the first old value of each name is saved, so a second set in the same scope still
    // restores what was there before the test. A null value unsets the variable.
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores in the map's order; each name is set back to its saved value or unset.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    // nullopt records that the variable was unset before.
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFolder, FollowsTheXdgBaseDirectories) {
    struct Case {
        const char* data_home;
        const char* state_home;
        const char* home;
        std::optional<std::string> roaming;
        std::optional<std::string> local;
    };
    // The roaming folder comes from XDG_DATA_HOME and the local one from XDG_STATE_HOME. Otherwise
    // they fall back under HOME. Relative or empty values are ignored. Without HOME, a folder with
    // no usable XDG value is an error with a message, as in the last case.
    const Case cases[] = {
        {"/x/data", "/x/state", "/h", "/x/data", "/x/state"},
        {nullptr, nullptr, "/h", "/h/.local/share", "/h/.local/state"},
        {"relative", "", "/h", "/h/.local/share", "/h/.local/state"},  // not absolute: ignored
        {nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
        {"/x/data", nullptr, nullptr, "/x/data", std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        env.set("XDG_DATA_HOME", c.data_home);
        env.set("XDG_STATE_HOME", c.state_home);
        env.set("HOME", c.home);
        const auto roaming = known_folder(KnownFolder::roaming_app_data);
        const auto local = known_folder(KnownFolder::local_app_data);
        EXPECT_EQ(roaming ? std::optional(roaming->string()) : std::nullopt, c.roaming);
        EXPECT_EQ(local ? std::optional(local->string()) : std::nullopt, c.local);
        if (!local) {
            EXPECT_FALSE(local.error().message.empty());
        }
    }
}

TEST(Files, ReadTellsAMissingFileFromOtherFailures) {
    test_support::TempDir dir;
    // The embedded NUL checks that read_file returns all three bytes.
    test_support::write_bytes(dir / "f", std::string("a\0b", 3));
    std::filesystem::create_directory(dir / "d");

    EXPECT_EQ(read_file(dir / "f"), std::string("a\0b", 3));
    EXPECT_EQ(read_file(dir / "missing").error().kind, ErrorKind::not_found);
    EXPECT_EQ(read_file(dir / "missing" / "f").error().kind, ErrorKind::not_found);
    // A missing path, even under a missing folder, is not_found. Other failures, such as reading a
    // directory or using a file as a folder, are other.
    EXPECT_EQ(read_file(dir / "d").error().kind, ErrorKind::other);        // reading a directory
    EXPECT_EQ(read_file(dir / "f" / "x").error().kind, ErrorKind::other);  // a file as a directory
}

TEST(Files, WriteSyncAndReplace) {
    test_support::TempDir dir;
    test_support::write_bytes(dir / "target", "old");
    {
        auto file = WritableFile::create(dir / "new");
        ASSERT_TRUE(file.has_value());
        ASSERT_TRUE(file->write("new ").has_value());
        ASSERT_TRUE(file->write(std::string(100000, 'x')).has_value());
        ASSERT_TRUE(file->sync().has_value());
        ASSERT_TRUE(file->close().has_value());
        // After close, further writes fail instead of reaching the file.
        EXPECT_FALSE(file->write("late").has_value());  // closed
    }
    ASSERT_TRUE(rename_replacing(dir / "new", dir / "target").has_value());
    EXPECT_EQ(test_support::read_bytes(dir / "target"), "new " + std::string(100000, 'x'));
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    // The source is gone after the first rename, so a second one fails.
    EXPECT_FALSE(rename_replacing(dir / "new", dir / "target").has_value());
    EXPECT_FALSE(WritableFile::create(dir / "no-such-dir" / "f").has_value());
}

TEST(Files, ALineIsAppendedWholeOrNotAtAllAndOnALineOfItsOwn) {
    const std::string line = "{\"event\":\"stopped\"}\n";
    const std::string whole = "{\"event\":\"started\"}\n";
    const std::string unfinished = "{\"event\":\"sta";
    struct Case {
        const char* name;
        std::optional<std::string> before;   // nothing: no file yet
        std::optional<std::uintmax_t> room;  // how far the file may grow, as on a full disk
        std::string answer;                  // "ok" or the error
        std::string after;                   // the file afterwards
    };
    const std::string too_large = "File too large";
    const std::vector<Case> cases{
        {"no file yet", std::nullopt, std::nullopt, "ok", line},
        {"an empty file", "", std::nullopt, "ok", line},
        {"a whole line before", whole, std::nullopt, "ok", whole + line},
        {"a write cut short half way", whole, whole.size() + 9, too_large, whole},
        {"a write that finds no room", whole, whole.size(), too_large, whole},
        {"a last line left unfinished", unfinished, std::nullopt, "ok", unfinished + "\n" + line},
        {"room for the line feed only", unfinished, unfinished.size() + 1, too_large, unfinished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto file = dir / "log.jsonl";
        if (c.before) {
            test_support::write_bytes(file, *c.before);
        }
        Result<> appended;
        {
            // The limit lives only in this block, so the checks below run with room again.
            std::optional<test_support::FileSizeLimit> full;
            if (c.room) {
                full.emplace(*c.room);
            }
            appended = append_line(file, line);
        }
        EXPECT_EQ(appended ? std::string("ok") : appended.error().message, c.answer);
        EXPECT_EQ(test_support::read_bytes(file), c.after);
        // With room again, the next line stands whole on a line of its own.
        ASSERT_TRUE(append_line(file, whole).has_value());
        // After a failed append, a later one still starts on a new line. For example, "unfinished"
        // comes back with a line feed before "whole".
        const std::string kept =
            c.after.empty() || c.after.ends_with('\n') ? c.after : c.after + "\n";
        EXPECT_EQ(test_support::read_bytes(file), kept + whole);
    }
}

// A process may end at any moment after starting a thread nobody joins, so the thread must be
// detached before its work begins, not some time after its start returns.
TEST(Threads, ADetachedThreadIsDetachedFromItsFirstMomentAndReleasesItsWork) {
    struct Seen {
        int detach_state = -1;
        std::thread::id thread;
    };
    // Twenty rounds give a race between start and detach more chances to show.
    for (int round = 0; round < 20; ++round) {
        std::promise<Seen> seen;
        auto held = std::make_shared<int>(round);
        const std::weak_ptr<int> watch = held;
        // The move-only capture checks that the work need not be copyable. The moved-in shared_ptr
        // leaves the work as the only owner of held.
        ASSERT_TRUE(start_detached_thread([&seen, held = std::move(held),
                                           move_only = std::make_unique<int>(round)]() mutable {
                        Seen now;
                        pthread_attr_t attributes;
                        // The detach state is read from inside the thread, so it shows whether the
                        // thread was detached by the time its work ran.
                        if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
                            (void)::pthread_attr_getdetachstate(&attributes, &now.detach_state);
                            ::pthread_attr_destroy(&attributes);
                        }
                        now.thread = std::this_thread::get_id();
                        seen.set_value(now);
                    }).has_value());
        auto answer = seen.get_future();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const Seen got = answer.get();
        EXPECT_EQ(got.detach_state, PTHREAD_CREATE_DETACHED) << "round " << round;
        EXPECT_NE(got.thread, std::this_thread::get_id());
        // What the work held is let go once it has run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // watch expires only once the work and its captures are destroyed. The loop polls for up
        // to ten seconds.
        while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(watch.expired()) << "round " << round;
    }
}

}  // namespace
}  // namespace tovrin::platform
