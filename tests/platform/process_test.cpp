/*
 * Starts real /bin/sh children and checks what the process layer reports back. It covers exit
 * codes and deaths by signal, and output, error and input streamed together without blocking. It
 * also checks which descriptors and signal settings children inherit, time limits, finding a
 * process's children, liveness checks and the splitting of a command line. Most tests build a
 * Command through shell(), hand it to Process::start or to the run_to_end helper, and compare
 * exit_code, output and error. Commands with end_with_parent set go through the same cases as
 * plain ones. Children that would sleep for 30 seconds are killed or time out within their own
 * tests.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::platform {
namespace {

using namespace std::chrono_literals;

// Runs the script through /bin/sh -c with output and error piped so both can be read back. Input
// is left at its default, which the empty-streams test shows reads as already ended. Tests change
// fields on the returned Command before starting it.
Command shell(std::string script) {
    Command command;
    command.program = "/bin/sh";
    command.arguments = {"-c", std::move(script)};
    command.output = Stdio::pipe;
    command.error = Stdio::pipe;
    return command;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process is gone.
char process_state(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process that is gone, or already collected, has no stat file to read, so the first read
    // fails and the result is 0.
    if (!std::getline(stat, line)) {
        return 0;
    }
    // The command name in parentheses may itself hold spaces or ')', so the state is taken two
    // characters after the last ')'. In "123 (sh) S 1 ..." the ')' is at index 7 and index 9 holds
    // 'S'.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(Process, ExitCodesAndDeathBySignal) {
    struct Case {
        const char* script;
        std::uint32_t code;
    };
    // A death by signal is expected as SIGNAL_EXIT_BASE plus the signal number, kept apart from
    // the plain codes 0 to 255; $$ makes the shell signal itself.
    const Case cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", SIGNAL_EXIT_BASE + 9},
        {"kill -TERM $$", SIGNAL_EXIT_BASE + 15},
    };
    for (const Case& c : cases) {
        auto finished = run_to_end(shell(c.script));
        ASSERT_TRUE(finished.has_value()) << c.script;
        EXPECT_EQ(finished->exit_code, c.code) << c.script;
    }
}

TEST(Process, DrainsOutputAndErrorTogetherWhileFeedingInput) {
    // Each stream carries far more than a pipe holds: reading one stream to its end before the
    // other, or writing all input before reading, would block both processes for ever.
    const std::string input(3 << 20, 'i');
    // The script writes 2 MiB of 'e' to error, copies all 3 MiB of input to output with cat, then
    // writes 1 MiB more to error. Error therefore ends as 2097152 + 1048576 = 3 << 20 bytes.
    auto finished = run_to_end(
        [] {
            Command command = shell(
                "head -c 2097152 /dev/zero | tr '\\0' e >&2; cat; "
                "head -c 1048576 /dev/zero | tr '\\0' e >&2");
            command.input = Stdio::pipe;
            return command;
        }(),
        input);
    ASSERT_TRUE(finished.has_value()) << finished.error().message;
    EXPECT_EQ(finished->exit_code, 0u);
    EXPECT_EQ(finished->output, input);
    EXPECT_EQ(finished->error, std::string(3 << 20, 'e'));
}

TEST(Process, EmptyStandardStreams) {
    // Stdio::empty on error throws away what the script writes there, so error comes back as an
    // empty string.
    Command command = shell("if read -r line; then echo line; else echo end; fi; echo lost >&2");
    command.error = Stdio::empty;
    auto finished = run_to_end(command);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->output, "end\n");  // the input is at its end at once
    EXPECT_EQ(finished->error, "");
}

TEST(Process, ChildrenInheritOnlyTheirStandardStreams) {
    // A descriptor opened without close-on-exec, and the pipes of another running child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // holder keeps its input pipe open while the second child starts, so those pipe descriptors
    // would show up if they leaked into later children.
    Command holder = shell("cat");
    holder.input = Stdio::pipe;
    auto other = Process::start(holder);
    ASSERT_TRUE(other.has_value());

    // ls runs inside the shell, so /proc/$$/fd lists the shell's own descriptors. Seeing only 0, 1
    // and 2 means neither the open /dev/null nor holder's pipe reached it.
    auto finished = run_to_end(shell("ls /proc/$$/fd"));
    ::close(leaked);
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->output, "0\n1\n2\n");

    // cat only ends at end of input, so closing the pipe is what lets wait return 0.
    other->close_input();
    EXPECT_EQ(other->wait(), 0u);
}

TEST(Process, WritingToAChildThatStoppedReadingIsAnError) {
    Command command = shell("exit 0");
    command.input = Stdio::pipe;
    auto process = Process::start(command);
    ASSERT_TRUE(process.has_value());
    // Once wait returns, the child is gone and nothing holds the read end of its input pipe, so a
    // 1 MiB write cannot be taken up.
    ASSERT_EQ(process->wait(), 0u);
    // Without SIGPIPE ignored this would end the test program.
    const auto written = process->write_input(std::string(1 << 20, 'x'));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
}

TEST(Process, PollTerminateAndWait) {
    // exec makes sleep take over the shell's process, so the SIGTERM from terminate reaches sleep
    // itself and wait reports SIGNAL_EXIT_BASE + 15.
    auto process = Process::start(shell("exec sleep 30"));
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(process->poll(), Process::State::running);
    EXPECT_TRUE(is_process_alive(process->id()));
    ASSERT_TRUE(process->terminate().has_value());
    EXPECT_EQ(process->wait(), SIGNAL_EXIT_BASE + 15);
    EXPECT_EQ(process->poll(), Process::State::ended);
    EXPECT_TRUE(process->terminate().has_value());  // already collected: nothing to do
}

TEST(Process, ChildProcessIdsAreTheProcessesItStartedItself) {
    // A shell that starts two programs and names them.
    auto parent = Process::start(shell("sleep 30 & echo $!; sleep 30 & echo $!; wait"));
    ASSERT_TRUE(parent.has_value());
    std::string named;
    // Output can arrive in pieces, so reading goes on until both lines are in. A failed or empty
    // read fails the test instead of looping for ever.
    while (std::count(named.begin(), named.end(), '\n') < 2) {
        auto more = parent->read_output();
        ASSERT_TRUE(more.has_value() && !more->empty());
        named += *more;
    }
    std::vector<std::uint32_t> expected;
    // The istream view reads the whitespace-separated numbers as pids.
    for (std::istringstream lines(named);
         std::uint32_t id : std::views::istream<std::uint32_t>(lines)) {
        expected.push_back(id);
    }
    auto children = child_process_ids(parent->id());
    ASSERT_TRUE(children.has_value());
    std::ranges::sort(*children);
    std::ranges::sort(expected);
    EXPECT_EQ(*children, expected);

    // Its own children are this process's grandchildren, not its children.
    auto own = child_process_ids(current_process_id());
    ASSERT_TRUE(own.has_value());
    EXPECT_NE(std::ranges::find(*own, parent->id()), own->end());
    // Killing both grandchildren lets the shell's own wait end, so the parent exits and its wait
    // returns.
    for (const std::uint32_t grandchild : expected) {
        EXPECT_EQ(std::ranges::find(*own, grandchild), own->end());
        ::kill(static_cast<pid_t>(grandchild), SIGKILL);
    }
    (void)parent->wait();
    EXPECT_FALSE(child_process_ids(parent->id()).has_value());  // gone
}

TEST(Process, ARunPastItsTimeLimitIsKilled) {
    // Each script writes its shell's pid to the file first. exec keeps that pid for sleep, so the
    // file names the process the time limit has to end.
    const test_support::TempDir dir;
    const std::string pid_file = (dir / "pid").string();
    struct Case {
        std::string script;
        bool ends_in_time;
    };
    const Case cases[] = {
        {"echo $$ > '" + pid_file + "'; echo out; exec sleep 30", false},
        // The pipes closed, the process still running.
        {"echo $$ > '" + pid_file + "'; exec sleep 30 >/dev/null 2>&1", false},
        {"echo $$ > '" + pid_file + "'; echo out", true},
    };
    // Each run gets 300 ms, and the 10 s bound catches a run that waited out the 30 s sleep. The
    // second case closes both pipes early, so run_to_end sees end of output while the process
    // lives and must still time out.
    for (const Case& c : cases) {
        Command command = shell(c.script);
        command.time_limit = 300ms;
        const auto started = std::chrono::steady_clock::now();
        const auto finished = run_to_end(command);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.script;
        // Each case overwrites the pid file before its check, so the pid read here belongs to the
        // run just finished.
        const auto pid = static_cast<std::uint32_t>(std::stoul(test_support::read_bytes(pid_file)));
        if (c.ends_in_time) {
            ASSERT_TRUE(finished.has_value()) << finished.error().message;
            EXPECT_EQ(finished->output, "out\n");
        } else {
            ASSERT_FALSE(finished.has_value()) << c.script;
            EXPECT_EQ(finished.error().kind, ErrorKind::timed_out);
        }
        EXPECT_EQ(process_state(pid), 0) << c.script;  // ended and collected
    }
}

TEST(Process, AProgramThatCannotStartCarriesTheSystemsText) {
    Command command;
    // A name without a slash is searched for on PATH and found nowhere.
    command.program = "tovrin-no-such-program";
    const auto missing = Process::start(command);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    // /tmp exists but is a directory, which the system refuses to execute.
    command.program = "/tmp";
    EXPECT_EQ(Process::start(command).error().message, "Permission denied (os error 13)");
}

// A child that the system ends with its parent is started by other means, with the same
// streams, inheritance, signal handling and errors as any other.
TEST(Process, AChildThatEndsWithItsParentStartsLikeAnyOther) {
    struct Case {
        const char* what;
        Command command;
        std::string input;
        std::string expected;  // "<exit code> <output>|<error>", or the error text
    };
    // Copies the command with end_with_parent set, so each case runs exactly what the plain tests
    // run.
    const auto ending = [](Command command) {
        command.end_with_parent = true;
        return command;
    };
    Command streams = shell("cat; echo err >&2");
    streams.input = Stdio::pipe;
    Command quiet = shell("if read -r line; then echo line; else echo end; fi; echo lost >&2");
    quiet.error = Stdio::empty;
    Command missing;
    missing.program = "tovrin-no-such-program";
    Command directory;
    directory.program = "/tmp";
    // Starts from shell() to keep output and error piped, then swaps in grep. The SigBlk line it
    // reads from /proc/self/status is then grep's own mask.
    Command blocked_signals = shell("");
    blocked_signals.program = "/bin/grep";  // no shell, which may set its own mask
    blocked_signals.arguments = {"^SigBlk", "/proc/self/status"};
    // A program name without a slash has to be found through PATH, and the script exits 7 to show
    // it ran.
    Command on_path = shell("exit 7");
    on_path.program = "sh";
    const Case cases[] = {
        {"pipes", ending(streams), "in\n", "0 in\n|err\n"},
        {"empty streams", ending(quiet), "", "0 end\n|"},
        {"only the standard streams", ending(shell("ls /proc/$$/fd")), "", "0 0\n1\n2\n|"},
        // This process ignores SIGPIPE and this thread blocks SIGUSR1; the child gets the
        // default handling and nothing blocked.
        {"signal handling", ending(shell("kill -PIPE $$")), "", "141 |"},
        {"signal mask", ending(blocked_signals), "", "0 SigBlk:\t0000000000000000\n|"},
        {"on PATH", ending(on_path), "", "7 |"},
        {"missing", ending(missing), "", "No such file or directory (os error 2)"},
        {"not a program", ending(directory), "", "Permission denied (os error 13)"},
    };
    // The leaked descriptor and the SIGUSR1 block are set up before the loop and undone after it.
    // Every case therefore runs with both present and must not pass them on.
    const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(leaked, 0);
    sigset_t blocked;
    sigset_t before;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto finished = run_to_end(c.command, c.input);
        // Success and failure are turned into one string so each case compares with a single
        // expectation.
        EXPECT_EQ(finished ? std::to_string(finished->exit_code) + " " + finished->output + "|" +
                                 finished->error
                           : finished.error().message,
                  c.expected);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(leaked);
}

// The system ends such a child when the thread that started it ends (so a process starts it
// from a thread that lasts as long as itself), whatever the child does.
TEST(Process, AChildThatEndsWithItsParentEndsWithTheThreadThatStartedIt) {
    // The starting thread is joined straight away, so it ends right after the start and leaves the
    // child with a handle but no living starter.
    std::optional<Process> child;
    std::thread([&] {
        // The trap ignores the catchable ending signals, so only SIGKILL, as the wait below
        // expects, can end the child.
        Command command = shell("trap '' TERM HUP INT; exec sleep 30");
        command.end_with_parent = true;
        auto started = Process::start(command);
        ASSERT_TRUE(started.has_value()) << started.error().message;
        child.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(child.has_value());
    // A failing poll counts as ended, so the check waits up to 5 s for either.
    EXPECT_TRUE(test_support::eventually(
        [&] { return child->poll().value_or(Process::State::ended) == Process::State::ended; },
        5s));
    (void)child->kill();  // not left running by a failed test
    EXPECT_EQ(child->wait(), SIGNAL_EXIT_BASE + SIGKILL);

    // A plain child runs on.
    std::optional<Process> plain;
    // value() throws if starting fails, and the test then fails.
    std::thread([&] { plain.emplace(Process::start(shell("exec sleep 30")).value()); }).join();
    EXPECT_EQ(plain->poll(), Process::State::running);
    ASSERT_TRUE(plain->kill().has_value());
    (void)plain->wait();
}

TEST(Process, AProcessLetGoIsCollectedWhenItEnds) {
    std::uint32_t pid = 0;
    {
        // The handle goes out of scope while the 0.2 s sleep still runs.
        auto process = Process::start(shell("sleep 0.2"));
        ASSERT_TRUE(process.has_value());
        pid = process->id();
    }
    EXPECT_TRUE(is_process_alive(pid));  // letting go of the handle does not end it
    // process_state returns 0 once the /proc entry is gone. So the ended child was reaped with no
    // one holding its handle, not left as a zombie.
    EXPECT_TRUE(test_support::eventually([&] { return process_state(pid) == 0; }))
        << "state " << process_state(pid);
}

TEST(ProcessAlive, TellsRunningProcessesFromEverythingElse) {
    auto running = Process::start(shell("exec sleep 30"));
    // zombie is never waited for, so after it exits it stays in state Z. The check below makes
    // sure it got there before the cases run.
    auto zombie = Process::start(shell("exit 0"));
    auto collected = Process::start(shell("exit 0"));
    ASSERT_TRUE(running && zombie && collected);
    ASSERT_EQ(collected->wait(), 0u);
    ASSERT_TRUE(test_support::eventually([&] { return process_state(zombie->id()) == 'Z'; }));

    struct Case {
        std::uint32_t pid;
        bool alive;
    };
    // The last two pids lie outside the positive range of pid_t once cast: INT_MAX + 1 turns
    // negative and 4294967295 turns into -1.
    const Case cases[] = {
        {current_process_id(), true},
        {static_cast<std::uint32_t>(::getppid()), true},
        {running->id(), true},
        {zombie->id(), false},  // ended, not yet collected
        {collected->id(), false},
        {0, false},
        {static_cast<std::uint32_t>(INT_MAX) + 1, false},
        {4294967295u, false},  // kill(-1, 0) would say yes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_process_alive(c.pid), c.alive) << c.pid;
    }
    ASSERT_TRUE(running->kill().has_value());
}

TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        const char* text;
        std::vector<std::string> arguments;
    };
    // Backslashes matter only in runs that end at a double quote. A quote toggles quoting, two
    // quotes inside quotes give one literal quote, and unclosed quoting runs to the end. Multibyte
    // UTF-8 passes through untouched.
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {R"("C:\Program Files\app\x.ps1" serve)", {R"(C:\Program Files\app\x.ps1)", "serve"}},
        {R"(a\\b c\d)", {R"(a\\b)", R"(c\d)"}},  // backslashes before other characters
        {R"(a\"b)", {R"(a"b)"}},                 // odd run: a literal quote
        {R"(a\\"b c")", {R"(a\b c)"}},           // even run: half, then the quote opens
        {R"("a\\\"b")", {R"(a\"b)"}},
        {R"("end\\" next)", {R"(end\)", "next"}},
        {R"("" x)", {"", "x"}},            // an empty quoted argument
        {R"("a""b" c)", {R"(a"b)", "c"}},  // two quotes inside quotes
        {R"(ab"c d"e f)", {"abc de", "f"}},
        {R"("unclosed arg)", {"unclosed arg"}},
        {"-File \"/tmp/Путь с пробелом/w.ps1\" serve \"/r\" 42",
         {"-File", "/tmp/Путь с пробелом/w.ps1", "serve", "/r", "42"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(split_command_line(c.text), c.arguments) << c.text;
    }
}

TEST(LaunchElevated, StartsTheProgramWithTheSplitParameters) {
    test_support::TempDir dir;
    const auto out = dir / "args with space";
    // The first parameter is quoted because the path holds a space, and it names the output file.
    // The argument-printing program writes the rest one per line: serve, a b, c"d, and an empty
    // line for the empty quoted argument.
    auto launched =
        launch_elevated(TOVRIN_PRINT_ARGS, "\"" + out.string() + R"(" serve "a b" c\"d "")");
    ASSERT_TRUE(launched.has_value());
    // The outer value is the launch result and the inner one holds the started process, which is
    // waited on here.
    ASSERT_TRUE(launched->has_value());
    EXPECT_EQ((*launched)->wait(), 0u);
    EXPECT_EQ(test_support::read_bytes(out), "serve\na b\nc\"d\n\n");
    // A missing program fails with the system error number, 2 here, matching the text checked
    // below.
    EXPECT_EQ(launch_elevated(dir / "missing", "").error(), 2u);
}

TEST(Platform, OwnExecutableAndErrorTexts) {
    const auto own = own_executable_path();
    ASSERT_TRUE(own.has_value());
    // The name must be this test binary's and the path absolute.
    EXPECT_EQ(own->filename(), "tovrin_platform_tests");
    EXPECT_TRUE(own->is_absolute());
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tovrin::platform
