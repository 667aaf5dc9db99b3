/*
 * Tests the file-based exchange with the system controller: reply parsing, readiness records,
 * request ids and send_controller_request. That function writes a temporary request, renames it to
 * windows-controller.command, then polls for the reply file named by the request id until a
 * deadline. It sleeps on the injected clock, so the fake clock counts every sleep and its time
 * moves only when the code sleeps. The callback passed to it reports whether the controller is
 * ready; in RequestExchange it also writes the reply as a controller would.
 */
#include "controller/request/controller_request.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "support/directory_events.hpp"
#include "support/fake_clock.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// Returned when the deadline passes, whether the wait was for the lock, an earlier request or the
// reply.
const std::string TIMEOUT =
    "Контроллер VPN не ответил вовремя. Состояние неизвестно; повторите отключение или закройте "
    "Tovrin VPN.";
// Returned as soon as the readiness callback reports false.
const std::string STOPPED = "Системный контроллер VPN неожиданно остановился";

// Request ids and temporary names carry the current process id.
std::string own_pid() {
    return std::to_string(platform::current_process_id());
}

// The first line must be exactly ok or error. Any number of leading byte-order marks and a CRLF
// ending are accepted. The lines after error become the message, joined with \n and stripped of
// CR; if there is no such text, a generic message is used. Leading or trailing spaces, another
// case and extra letters are all malformed.
TEST(ControllerReply, Forms) {
    struct Case {
        std::string reply;
        std::optional<std::string> error;  // nothing: success
    };
    const std::string malformed = "Некорректный ответ системного контроллера";
    const Case cases[] = {
        {"ok", std::nullopt},
        {"ok\nconnected\n", std::nullopt},
        {"\xEF\xBB\xBF\xEF\xBB\xBFok\r\n", std::nullopt},  // any number of byte-order marks
        {"error", "Системный контроллер не выполнил команду"},
        {"error\r\n", "Системный контроллер не выполнил команду"},
        {"error\n\n", "Системный контроллер не выполнил команду"},
        {"error\nfirst\r\nsecond\n", "first\nsecond"},
        {"error\nодна строка", "одна строка"},
        {" ok\n", malformed},
        {"ok \n", malformed},
        {"OK\n", malformed},
        {"", malformed},
        {"\nok\n", malformed},
        {"okay", malformed},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_controller_reply(c.reply);
        // The message is compared only where an error is expected and one came.
        EXPECT_EQ(parsed.has_value(), !c.error.has_value()) << c.reply;
        if (c.error && !parsed) {
            EXPECT_EQ(parsed.error().message, *c.error) << c.reply;
        }
    }
}

// The record is "owner controller" as two decimal ids. It is ready only when the owner is this
// process and the controller is still running. Any white space separates the ids, including a
// no-break space, and a leading plus is accepted. A minus sign, a third token, an id above
// 4294967295 or a byte that is not UTF-8 rejects it.
TEST(ReadinessRecord, IsReadyOnlyForThisOwnerAndARunningController) {
    const std::string self = own_pid();
    const std::string ended = std::to_string(test_support::ended_process_id());
    struct Case {
        std::string record;
        bool ready;
    };
    const Case cases[] = {
        {self + " " + self, true},
        {"  " + self + "\t" + self + "\n", true},
        {self + "\xC2\xA0" + self, true},  // no-break space is white space too
        {"+" + self + " " + self, true},
        {self + " " + ended, false},  // the controller has ended
        {ended + " " + self, false},  // another owner
        {self + " " + self + " 1", false},
        {self, false},
        {"", false},
        {"-" + self + " " + self, false},
        {self + " 4294967296", false},
        {self + " 12x", false},
        {self + " " + self + "\xFF", false},  // not UTF-8
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_bytes(dir / "windows-controller.ready", c.record);
        EXPECT_EQ(readiness_record_is_ready(dir.path(), ProcessRunner::system()), c.ready)
            << c.record;
    }
    // A directory with no record is not ready.
    TempDir empty;
    EXPECT_FALSE(readiness_record_is_ready(empty.path(), ProcessRunner::system()));
    // The largest 32-bit id is accepted.
    EXPECT_EQ(parse_readiness_record(" 1 4294967295\n"), (ReadinessRecord{1, 4294967295u}));
}

// The id is the process id, a hyphen, and the nanoseconds since the epoch: the epoch itself gives
// "7-0", and one nanosecond before it is an error.
TEST(RequestId, ProcessIdAndNanosecondsSince1970) {
    const auto time = std::chrono::system_clock::time_point(1700000000123456789ns);
    EXPECT_EQ(request_id(42, time), "42-1700000000123456789");
    EXPECT_EQ(request_id(7, std::chrono::system_clock::time_point()), "7-0");
    const auto early = request_id(7, std::chrono::system_clock::time_point(-1ns));
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message, "Некорректное системное время");
}

class RequestExchange : public ::testing::Test {
  protected:
    ConnectionDependencies deps() {
        ConnectionDependencies made{test_support::paths_under(dir_.path())};
        made.clock = &clock_;
        return made;
    }
    // An exchange with a controller that, while `ready`, answers the request with `answer_` (when
    // set) once the request is in place, as a controller would.
    Result<std::string> send(std::string_view command, bool ready = true) {
        // Guards against answering twice, so a reply the exchange has already taken and removed is
        // not written again.
        bool answered = false;
        return send_controller_request(deps(), dir_.path(), command, lock_, 15s, [&] {
            if (ready && answer_ && !answered && fs::exists(file("windows-controller.command"))) {
                write_bytes(reply_file(), *answer_);
                answered = true;
            }
            return ready;
        });
    }
    fs::path file(std::string_view name) const { return dir_ / name; }
    // The reply name of the next request: the fake clock's time does not move until a sleep.
    fs::path reply_file() const {
        return file("windows-controller.response." + own_pid() + "-1700000000000000000");
    }

    TempDir dir_;
    test_support::FakeClock clock_;
    // The lock that serializes exchanges; a test that holds it makes send wait for it.
    std::mutex lock_;
    std::optional<std::string> answer_;
};

// The command is rejected before the lock is taken or anything is written: no files, no sleeps.
TEST_F(RequestExchange, AnUnknownCommandFailsBeforeAnything) {
    std::lock_guard held(lock_);
    const auto reply = send("restart");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "Недопустимая команда системного контроллера");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(RequestExchange, WritesTheRequestAndTakesTheReply) {
    answer_ = "ok\nconnected\n";
    const auto reply = send("status");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, "ok\nconnected\n");
    // After it is read, the reply file is removed, and the temporary request name is gone because
    // it was renamed.
    EXPECT_FALSE(fs::exists(reply_file()));
    EXPECT_EQ(read_bytes(file("windows-controller.command")),
              own_pid() + "-1700000000000000000 status\n");
    EXPECT_FALSE(fs::exists(file("windows-controller.command." + own_pid())));
}

TEST_F(RequestExchange, TheRequestReachesItsNameOnlyWhenItIsWhole) {
    // A controller that takes the request the moment its name appears must find the whole line:
    // the name is only ever the target of a rename, from the temporary file after it was written
    // and closed.
    test_support::DirectoryEvents events(dir_.path());
    answer_ = "ok\n";
    ASSERT_TRUE(send("stop").has_value());
    const std::string temporary = "windows-controller.command." + own_pid();
    EXPECT_EQ(events.history("windows-controller.command"),
              (std::vector<std::string>{"renamed from " + temporary}));
    EXPECT_EQ(events.history(temporary),
              (std::vector<std::string>{"created", "written", "closed after writing",
                                        "renamed to windows-controller.command"}));
    EXPECT_EQ(read_bytes(file("windows-controller.command")),
              own_pid() + "-1700000000000000000 stop\n");
}

// 15 s in 10 ms retries makes 1500 sleeps, and no request is written.
TEST_F(RequestExchange, WaitingForTheLockCountsAgainstTheDeadline) {
    std::lock_guard held(lock_);
    const auto reply = send("stop");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, TIMEOUT);
    EXPECT_EQ(clock_.slept(), 15s);  // 10 ms retries up to the deadline
    EXPECT_EQ(clock_.sleeps(), 1500);
    EXPECT_FALSE(fs::exists(file("windows-controller.command")));
}

TEST_F(RequestExchange, APreviousRequestIsWaitedForWhileTheControllerIsReady) {
    // A request already in place, as if another exchange had not been taken yet.
    write_bytes(file("windows-controller.command"), "1-1 stop\n");
    const auto waited = send("status");
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().message, TIMEOUT);
    // 15 s in 20 ms polls makes 750 sleeps; the count carries over into the checks below.
    EXPECT_EQ(clock_.sleeps(), 750);  // 20 ms polls

    // A controller that is not ready ends the wait without another sleep, and the earlier request
    // is left untouched.
    const auto stopped = send("status", false);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message, STOPPED);
    EXPECT_EQ(clock_.sleeps(), 750);  // at once
    EXPECT_EQ(read_bytes(file("windows-controller.command")), "1-1 stop\n");
}

TEST_F(RequestExchange, RepliesLeftByEarlierExchangesAreRemovedBeforeItWaits) {
    // Replies that came after their exchanges had given up, of this process and of an earlier one.
    const fs::path late = file("windows-controller.response." + own_pid() + "-5");
    const fs::path earlier = file("windows-controller.response.1-1");
    write_bytes(late, "ok\n");
    write_bytes(earlier, "error\nold\n");
    // A readiness record stands in the directory so that the test can show the cleanup leaves it
    // alone.
    write_bytes(file("windows-controller.ready"), own_pid() + " 1\n");
    answer_ = "ok\ndisconnected\n";
    const auto reply = send("status");
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(*reply, "ok\ndisconnected\n");
    EXPECT_FALSE(fs::exists(late));
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_TRUE(fs::exists(file("windows-controller.ready")));  // nothing else is touched
}

// A reply that is not valid UTF-8 is treated as still being written, so polling goes on until the
// deadline and the file stays.
TEST_F(RequestExchange, AReplyThatIsNotUtf8IsNotYetWritten) {
    answer_ = "ok\n\xFF";
    const auto reply = send("status");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, TIMEOUT);
    EXPECT_EQ(clock_.slept(), 15s);  // 50 ms polls
    EXPECT_TRUE(fs::exists(reply_file()));
}

TEST_F(RequestExchange, AReplyWithinItsBoundIsPassedOnAndOnePastItIsMalformedAtOnce) {
    // "error\n" is 6 bytes, and 6 + 65530 = 65536 is the largest reply passed on; one more byte
    // makes it malformed.
    const std::string text_of(65530, 'x');  // "error\n" and the controller's text: 65536 bytes
    struct Case {
        std::string reply;
        std::string outcome;  // of the exchange and the parse of its reply
    };
    const Case cases[] = {
        {"error\n" + text_of, text_of},
        {"error\n" + text_of + "y", "Некорректный ответ системного контроллера"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.size());
        const auto before = clock_.slept();
        // A controller that answers the request it takes, under the name its id gives.
        const auto reply = send_controller_request(deps(), dir_.path(), "stop", lock_, 15s, [&] {
            const fs::path request = file("windows-controller.command");
            if (fs::exists(request)) {
                const std::string line = read_bytes(request);
                fs::remove(request);
                write_bytes(file("windows-controller.response." + line.substr(0, line.find(' '))),
                            c.reply);
            }
            return true;
        });
        // A failed exchange is turned into the same result type, so both outcomes are compared the
        // same way.
        const auto parsed =
            reply ? parse_controller_reply(*reply) : Result<>(std::unexpected(reply.error()));
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message, c.outcome);
        // The callback answers on its first check after the request is in place, so exactly one 50
        // ms poll goes by.
        EXPECT_EQ(clock_.slept() - before, 50ms);  // the one poll before the controller wrote it
    }
}

TEST_F(RequestExchange, AControllerThatStopsWhileAReplyIsAwaited) {
    // Not ready from the start: STOPPED with no sleep, and the request is left in place for the
    // controller.
    const auto reply = send("start", false);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, STOPPED);
    EXPECT_EQ(clock_.sleeps(), 0);
    EXPECT_TRUE(fs::exists(file("windows-controller.command")));  // left for the controller
}

TEST_F(RequestExchange, AClockBefore1970) {
    // The request id cannot be formed for a time before the epoch, so the exchange fails with its
    // error.
    clock_.set_system_time(std::chrono::system_clock::time_point(-1s));
    const auto reply = send("status");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "Некорректное системное время");
}

TEST_F(RequestExchange, ATemporaryRequestThatCannotBeCreated) {
    // A directory at the temporary name makes creating the request fail, so no request is ever
    // renamed into place.
    fs::create_directory(file("windows-controller.command." + own_pid()));
    const auto reply = send("status");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().message, "Не удалось создать команду VPN");
    EXPECT_FALSE(fs::exists(file("windows-controller.command")));
}

}  // namespace
}  // namespace tovrin::controller
