// scripts/demo and scripts/lay-out with this build, under a virtual display of their own: the
// demo keeps its folders in a profile of its own and leaves the user's home as it found it, a
// second demo leaves the running one be, a demo stopped at any moment ends with status 0 and
// leaves neither its directory nor a process behind, the demo's program runs apart from the
// user's own, the launcher the demo starts its program with waits for everything the program
// started, and laying the program out again while it runs never changes the files it runs from.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::write_bytes;

const fs::path SOURCE_DIR = TOVRIN_SOURCE_DIR;
const fs::path BUILD_DIR = TOVRIN_BUILD_DIR;
constexpr const char* PROGRAM = "quelmoravpn-desktop.exe";
constexpr const char* MODULE = "quelmoravpn-desktop.so";

// An Xvfb server for one test; it says its display number on its output.
class Display {
  public:
    Display() {
        platform::Command command;
        command.program = "Xvfb";
        command.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
        command.output = platform::Stdio::pipe;
        auto started = platform::Process::start(command);
        if (!started) {
            ADD_FAILURE() << "Xvfb: " << started.error().message;
            return;
        }
        server_.emplace(std::move(*started));
        std::string said;
        while (!said.ends_with('\n')) {
            auto more = server_->read_output();
            if (!more || more->empty()) {
                ADD_FAILURE() << "Xvfb did not start";
                return;
            }
            said += *more;
        }
        name_ = ":" + said.substr(0, said.size() - 1);
    }
    ~Display() {
        if (server_) {
            (void)server_->terminate();
            (void)server_->wait();
        }
    }
    const std::string& name() const { return name_; }

  private:
    std::optional<platform::Process> server_;
    std::string name_;
};

// A command run with exactly these environment variables (and a plain PATH), its output and
// error in `log`.
platform::Command with_environment(const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& argv, const fs::path& log) {
    platform::Command command;
    command.program = "/usr/bin/env";
    command.arguments = {"-i"};
    std::map<std::string, std::string> all{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (const auto& [name, value] : env) {
        all[name] = value;
    }
    for (const auto& [name, value] : all) {
        command.arguments.push_back(name);
        command.arguments.back() += '=';
        command.arguments.back() += value;
    }
    command.arguments.insert(
        command.arguments.end(),
        {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", log.string()});
    command.arguments.insert(command.arguments.end(), argv.begin(), argv.end());
    return command;
}

// Every name under `dir` with its kind, mode and bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(dir, error), end; !error && entry != end;
         entry.increment(error)) {
        struct stat info {};
        ::lstat(entry->path().c_str(), &info);
        std::string what = std::to_string(info.st_mode);
        if (S_ISREG(info.st_mode)) {
            what += " " + read_bytes(entry->path());
        }
        entries[fs::relative(entry->path(), dir).string()] = what;
    }
    return entries;
}

std::size_t count_lines(const fs::path& trace, std::string_view prefix) {
    std::error_code error;
    if (!fs::exists(trace, error)) {
        return 0;
    }
    // Whole lines only: a last line without its end is still being written.
    const std::string text = read_bytes(trace);
    std::size_t count = 0;
    for (std::size_t start = 0, end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        count += std::string_view(text).substr(start, end - start).starts_with(prefix) ? 1 : 0;
    }
    return count;
}

// The stored subscription in a demo's profile under `temporary`, once there is one.
std::optional<fs::path> demo_subscription(const fs::path& temporary) {
    std::error_code error;
    for (fs::directory_iterator entry(temporary, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path file =
            entry->path() / "profile" / "data" / "com.quelmora.vpn" / "subscription.json";
        if (fs::exists(file, error)) {
            return file;
        }
    }
    return std::nullopt;
}

// The processes whose environment holds `entry` ("NAME=value"), by id, with their names. Every
// process that a demo starts inherits the HOME it was given.
std::map<int, std::string> processes_with(const std::string& entry) {
    std::map<int, std::string> found;
    std::error_code error;
    for (fs::directory_iterator item("/proc", error), end; !error && item != end;
         item.increment(error)) {
        const std::string id = item->path().filename().string();
        if (id.empty() || !std::all_of(id.begin(), id.end(),
                                       [](unsigned char c) { return std::isdigit(c) != 0; })) {
            continue;
        }
        std::ifstream file(item->path() / "environ", std::ios::binary);
        const std::string environment((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
        bool holds = false;
        for (std::size_t start = 0; !holds && start < environment.size();) {
            const std::size_t stop = std::min(environment.find('\0', start), environment.size());
            holds = std::string_view(environment).substr(start, stop - start) == entry;
            start = stop + 1;
        }
        if (holds) {
            std::ifstream comm(item->path() / "comm");
            std::getline(comm, found[std::stoi(id)]);
        }
    }
    return found;
}

std::string names(const std::map<int, std::string>& processes) {
    std::string text;
    for (const auto& [id, name] : processes) {
        text += name + " (" + std::to_string(id) + ") ";
    }
    return text;
}

// Waits for `process` to end (killing it after `limit`) and gives its exit code.
std::uint32_t end_of(platform::Process& process, std::chrono::seconds limit = 60s) {
    const bool ended = test_support::eventually(
        [&] {
            return process.poll().value_or(platform::Process::State::ended) ==
                   platform::Process::State::ended;
        },
        limit);
    EXPECT_TRUE(ended);
    if (!ended) {
        (void)process.kill();
    }
    return process.wait().value_or(255);
}

TEST(DemoScript, KeepsToAProfileOfItsOwnAndASecondDemoLeavesItBe) {
    struct Case {
        const char* home;
        std::map<std::string, std::string> files;  // in the home before the demo
        bool second_demo;
    };
    const std::vector<Case> cases{
        {"a fresh home", {}, true},
        {"a home with a subscription of its own",
         {{".local/share/com.quelmora.vpn/subscription.json", "{\"the user's\":1}\n"},
          {".local/state/com.quelmora.vpn/runtime/health-events.jsonl", "{\"event\":\"x\"}\n"}},
         false},
    };
    const Display display;
    ASSERT_FALSE(display.name().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        test_support::TempDir dir;
        const fs::path home = dir / "home";
        const fs::path temporary = dir / "tmp";
        fs::create_directories(home);
        fs::create_directories(temporary);
        fs::create_directories(dir / "xdg-run");
        fs::permissions(dir / "xdg-run", fs::perms::owner_all);
        for (const auto& [name, bytes] : c.files) {
            write_bytes(home / name, bytes);
        }
        const auto before = snapshot(home);
        const fs::path trace = dir / "trace";
        const std::map<std::string, std::string> env{
            {"HOME", home.string()},
            {"TMPDIR", temporary.string()},
            {"XDG_RUNTIME_DIR", (dir / "xdg-run").string()},
            {"DISPLAY", display.name()},
            {"TOVRIN_TEST_TRACE", trace.string()},
            {"TOVRIN_TEST_PAGE_SCRIPT",
             (fs::path(TOVRIN_FIXTURES_DIR) / "page_scripts" / "accept_offer.js").string()},
        };
        const std::vector<std::string> demo{(SOURCE_DIR / "scripts" / "demo").string(),
                                            BUILD_DIR.string()};
        auto first = platform::Process::start(with_environment(env, demo, dir / "demo.log"));
        ASSERT_TRUE(first.has_value()) << first.error().message;

        // The program accepts the demo's offer and stores the subscription in the demo's
        // profile.
        const bool stored = test_support::eventually(
            [&] { return demo_subscription(temporary).has_value(); }, 120s);
        EXPECT_TRUE(stored) << read_bytes(dir / "demo.log");

        if (c.second_demo) {
            auto second = platform::run_to_end(with_environment(env, demo, dir / "second.log"));
            ASSERT_TRUE(second.has_value());
            EXPECT_EQ(second->exit_code, 1u);
            EXPECT_EQ(read_bytes(dir / "second.log"),
                      "run: the demo already runs (its window is open); close that window to "
                      "start it again\n");
            // The first one's program still answers the page.
            const std::size_t answers = count_lines(trace, "answer vpn_status ok");
            EXPECT_TRUE(test_support::eventually(
                [&] { return count_lines(trace, "answer vpn_status ok") > answers; }, 30s));
        }

        ASSERT_TRUE(first->terminate().has_value());
        EXPECT_EQ(end_of(*first), 0u) << read_bytes(dir / "demo.log");
        // Left as it was found, and the demo's own directory went with it; the demo's program
        // kept its single-instance folder there too, not in the user's runtime directory.
        EXPECT_EQ(snapshot(home), before);
        EXPECT_EQ(snapshot(temporary), (std::map<std::string, std::string>{}));
        EXPECT_TRUE(fs::is_empty(dir / "xdg-run"));
        EXPECT_EQ(names(processes_with("HOME=" + home.string())), "");
    }
}

// Stopped by a signal at some moment after its page shows content, while the web view's helper
// processes run (and may write their caches into the demo's profile), the demo waits for every
// process its program started before it removes its directory, and ends with status 0.
TEST(DemoScript, StoppedWhileItsPageRunsItEndsWithStatusZeroAndLeavesNothingBehind) {
    struct Case {
        const char* how;
        int signal;
        bool whole_group;  // Ctrl-C in a terminal reaches every process of the foreground group
        const char* page_script;
        const char* moment;               // the trace line after which the demo is stopped...
        std::chrono::milliseconds after;  // ...and how long after it
        const char* also_running = "";    // a process of the program's that runs by then
    };
    const std::vector<Case> cases{
        {"SIGTERM as the page shows content", SIGTERM, false, "accept_offer.js",
         "answer get_subscription ", 0ms},
        {"Ctrl-C as the page shows content", SIGINT, true, "accept_offer.js",
         "answer get_subscription ", 0ms},
        {"SIGTERM while the offer is taken", SIGTERM, false, "accept_offer.js",
         "answer get_subscription ", 700ms},
        {"Ctrl-C while the offer is taken", SIGINT, true, "accept_offer.js",
         "answer get_subscription ", 700ms},
        {"SIGTERM while the update downloads", SIGTERM, false, "accept_offer.js",
         "answer get_subscription ", 4000ms},
        {"Ctrl-C while the update downloads", SIGINT, true, "accept_offer.js",
         "answer get_subscription ", 4000ms},
        {"SIGTERM while connected", SIGTERM, false, "accept_and_connect.js",
         "answer start_vpn ok {\"connected\":true", 0ms, "sing-box.exe"},
    };
    const Display display;
    ASSERT_FALSE(display.name().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        test_support::TempDir dir;
        const fs::path home = dir / "home";
        const fs::path temporary = dir / "tmp";
        fs::create_directories(home);
        fs::create_directories(temporary);
        fs::create_directories(dir / "xdg-run");
        fs::permissions(dir / "xdg-run", fs::perms::owner_all);
        const fs::path trace = dir / "trace";
        const std::map<std::string, std::string> env{
            {"HOME", home.string()},
            {"TMPDIR", temporary.string()},
            {"XDG_RUNTIME_DIR", (dir / "xdg-run").string()},
            {"DISPLAY", display.name()},
            {"TOVRIN_TEST_TRACE", trace.string()},
            {"TOVRIN_TEST_PAGE_SCRIPT",
             (fs::path(TOVRIN_FIXTURES_DIR) / "page_scripts" / c.page_script).string()},
        };
        // In a session of its own, as in a terminal of its own: its process group is the
        // terminal's foreground group.
        auto demo = platform::Process::start(with_environment(
            env, {"setsid", (SOURCE_DIR / "scripts" / "demo").string(), BUILD_DIR.string()},
            dir / "demo.log"));
        ASSERT_TRUE(demo.has_value()) << demo.error().message;
        ASSERT_TRUE(
            test_support::eventually([&] { return count_lines(trace, c.moment) > 0; }, 120s))
            << read_bytes(dir / "demo.log") << read_bytes(trace);
        std::this_thread::sleep_for(c.after);

        const std::string ours = "HOME=" + home.string();
        const std::string running = names(processes_with(ours));
        EXPECT_NE(running.find("WebKitWebProces"), std::string::npos) << running;
        EXPECT_NE(running.find(c.also_running), std::string::npos) << running;
        const auto id = static_cast<pid_t>(demo->id());
        ASSERT_EQ(::kill(c.whole_group ? -id : id, c.signal), 0);
        EXPECT_EQ(end_of(*demo), 0u) << read_bytes(dir / "demo.log");
        // Gone at once: nothing of the demo's is left to end later.
        EXPECT_EQ(names(processes_with(ours)), "");
        EXPECT_EQ(snapshot(temporary), (std::map<std::string, std::string>{}))
            << read_bytes(dir / "demo.log");
        EXPECT_TRUE(fs::is_empty(dir / "xdg-run"));
    }
}

// Stopped while it starts, before or just after its program has started, the demo ends at once
// (status 130 before the program ran, the program's 0 after) and leaves nothing behind.
TEST(DemoScript, StoppedAsItStartsItLeavesNothingBehind) {
    const Display display;
    ASSERT_FALSE(display.name().empty());
    for (const auto after : {0ms, 30ms, 100ms, 300ms, 1000ms}) {
        SCOPED_TRACE(std::to_string(after.count()) + " ms after its servers are up");
        test_support::TempDir dir;
        const fs::path home = dir / "home";
        const fs::path temporary = dir / "tmp";
        fs::create_directories(home);
        fs::create_directories(temporary);
        auto demo = platform::Process::start(with_environment(
            {{"HOME", home.string()}, {"TMPDIR", temporary.string()}, {"DISPLAY", display.name()}},
            {(SOURCE_DIR / "scripts" / "demo").string(), BUILD_DIR.string()}, dir / "demo.log"));
        ASSERT_TRUE(demo.has_value());
        ASSERT_TRUE(test_support::eventually(
            [&] {
                return fs::exists(dir / "demo.log") &&
                       read_bytes(dir / "demo.log").find("demo: update channel") !=
                           std::string::npos;
            },
            60s));
        std::this_thread::sleep_for(after);
        ASSERT_TRUE(demo->terminate().has_value());
        const std::uint32_t status = end_of(*demo);
        EXPECT_TRUE(status == 0 || status == 130) << status << read_bytes(dir / "demo.log");
        EXPECT_EQ(names(processes_with("HOME=" + home.string())), "");
        EXPECT_EQ(snapshot(temporary), (std::map<std::string, std::string>{}));
    }
}

// The launcher the demo starts its program with: it passes the ending signals on, ends with the
// program's status, and not before everything the program started has ended or, past its grace
// period, been killed and named.
TEST(DemoLauncher, EndsWithItsProgramsStatusOnceEverythingItStartedHasEnded) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;  // after the launcher's name; MARK is a file
        bool terminate;                      // SIGTERM to the launcher once the program is ready
        std::uint32_t status;
        const char* said;    // on the error stream ("" for nothing)
        const char* marked;  // MARK's content once the launcher has ended
    };
    const std::vector<Case> cases{
        {"a program that exits with 3", {"sh", "-c", "exit 3"}, false, 3, "", ""},
        {"a program killed", {"sh", "-c", "kill -KILL $$"}, false, 128 + SIGKILL, "", ""},
        {"a program that ends on the SIGTERM passed on",
         {"sh", "-c", "trap 'exit 7' TERM; echo ready >\"$MARK\"; while :; do sleep 0.05; done"},
         true,
         7,
         "",
         ""},
        {"a program that leaves a process that ends a second later",
         {"sh", "-c", "setsid sh -c 'sleep 1; echo late >>\"$MARK\"' </dev/null & exit 0"},
         false,
         0,
         "",
         "late\n"},
        {"a program that leaves a process that never ends",
         {"--grace=300", "sh", "-c", "setsid sh -c 'sleep 1000' </dev/null & exit 0"},
         false,
         0,
         "they were killed: sh (",
         ""},
        {"a program that cannot start",
         {"/nonexistent/program"},
         false,
         127,
         "tovrin-demo-launcher: cannot start /nonexistent/program: ",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        const fs::path mark = dir / "mark";
        const std::string ours = "HOME=" + dir.path().string();
        std::vector<std::string> argv{(BUILD_DIR / "tests" / "tovrin-demo-launcher").string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto launcher = platform::Process::start(with_environment(
            {{"HOME", dir.path().string()}, {"MARK", mark.string()}}, argv, dir / "log"));
        ASSERT_TRUE(launcher.has_value());
        if (c.terminate) {
            ASSERT_TRUE(test_support::eventually([&] { return fs::exists(mark); }));
            ASSERT_TRUE(launcher->terminate().has_value());
            fs::remove(mark);
        }
        EXPECT_EQ(end_of(*launcher, 30s), c.status);
        EXPECT_EQ(names(processes_with(ours)), "");
        const std::string said = read_bytes(dir / "log");
        if (std::string_view(c.said).empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        EXPECT_EQ(fs::exists(mark) ? read_bytes(mark) : "", c.marked);
    }
}

// A build whose program stands in for one whose helper outlives it: it leaves behind, in a
// session of its own and deaf to the ending signals, a writer that fills the profile's shader
// cache while the program runs and goes on for TOVRIN_TEST_WRITER_SECONDS seconds of the clock
// after the program has ended, however busy the machine is. The demo's directory must outlast
// that writer, or be removed with the writer ended first.
TEST(DemoScript, RemovesItsDirectoryOnlyOnceWhatItsProgramLeftRunningHasEnded) {
    struct Case {
        const char* writer;
        const char* seconds;
        bool killed;  // still running at the end of the launcher's grace period
    };
    const std::vector<Case> cases{
        {"a writer that ends a second or two after the program", "2", false},
        {"a writer that never ends", "1000000", true},
    };
    test_support::TempDir dir;
    const fs::path build = dir / "build";
    fs::create_directories(build / "src" / "app");
    fs::create_directories(build / "standins");
    fs::create_directories(build / "tests");
    fs::create_directory_symlink(BUILD_DIR / "standins" / "bin", build / "standins" / "bin");
    for (const char* tool : {"tovrin-demo-provider", "tovrin-demo-launcher"}) {
        fs::create_symlink(BUILD_DIR / "tests" / tool, build / "tests" / tool);
    }
    write_bytes(build / "src" / "app" / PROGRAM,
                "#!/bin/sh\n"
                "setsid bash -c 'trap \"\" TERM INT HUP; i=0; end=\n"
                "while [ -z \"$end\" ] || [ $SECONDS -lt $end ]; do\n"
                "  [ -z \"$end\" ] && ! kill -0 $1 2>/dev/null && end=$((SECONDS + $3))\n"
                "  mkdir -p \"$2/$i\" && echo entry >\"$2/$i/entry\"; i=$((i+1)); sleep 0.01\n"
                "done' bash $$ \"$XDG_CACHE_HOME/mesa_shader_cache\" "
                "\"$TOVRIN_TEST_WRITER_SECONDS\" </dev/null >/dev/null 2>&1 &\n"
                "trap 'exit 0' TERM INT HUP\n"
                "while :; do sleep 0.05; done\n");
    fs::permissions(build / "src" / "app" / PROGRAM, fs::perms::owner_all);
    write_bytes(build / "src" / "app" / MODULE, "");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        const fs::path home = dir / c.seconds / "home";
        const fs::path temporary = dir / c.seconds / "tmp";
        fs::create_directories(home);
        fs::create_directories(temporary);
        const fs::path log = dir / c.seconds / "demo.log";
        auto demo = platform::Process::start(
            with_environment({{"HOME", home.string()},
                              {"TMPDIR", temporary.string()},
                              {"TOVRIN_TEST_WRITER_SECONDS", c.seconds}},
                             {(SOURCE_DIR / "scripts" / "demo").string(), build.string()}, log));
        ASSERT_TRUE(demo.has_value()) << demo.error().message;
        const auto writing = [&] {
            std::error_code error;
            for (fs::directory_iterator entry(temporary, error), end; !error && entry != end;
                 entry.increment(error)) {
                if (fs::exists(entry->path() / "profile" / "cache" / "mesa_shader_cache" / "1",
                               error)) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(test_support::eventually(writing, 60s)) << read_bytes(log);

        ASSERT_TRUE(demo->terminate().has_value());
        EXPECT_EQ(end_of(*demo), 0u) << read_bytes(log);
        EXPECT_EQ(names(processes_with("HOME=" + home.string())), "");
        EXPECT_EQ(snapshot(temporary), (std::map<std::string, std::string>{})) << read_bytes(log);
        // The line names what was killed, in no particular order (the writer's "sleep" may come
        // first).
        const std::string said = read_bytes(log);
        const auto killed = said.find("they were killed: ");
        const bool writer_killed =
            killed != std::string::npos &&
            said.substr(killed, said.find('\n', killed) - killed).find(" bash (") !=
                std::string::npos;
        EXPECT_EQ(writer_killed, c.killed) << said;
    }
}

// The user's own program runs (from a layout of its own, with the user's folders) when the demo
// starts: the demo's program runs apart from it, takes the demo's offer itself, and the user's
// program gets no second launch and no offer. A later launch of the user's, while the demo runs,
// goes to the user's program; its single-instance lock stays the file it took and still works
// once the demo has ended.
TEST(DemoScript, RunsApartFromTheUsersOwnProgram) {
    const Display display;
    ASSERT_FALSE(display.name().empty());
    test_support::TempDir dir;
    const fs::path run = dir / "run";
    ASSERT_TRUE(
        platform::run_to_end(with_environment({},
                                              {(SOURCE_DIR / "scripts" / "lay-out").string(),
                                               BUILD_DIR.string(), run.string()},
                                              dir / "lay-out.log"))
            .value_or(platform::Finished{1, {}, {}})
            .exit_code == 0)
        << read_bytes(dir / "lay-out.log");
    const fs::path home = dir / "home";
    const fs::path temporary = dir / "tmp";
    fs::create_directories(home);
    fs::create_directories(temporary);
    fs::create_directories(dir / "xdg-run");
    fs::permissions(dir / "xdg-run", fs::perms::owner_all);
    const std::map<std::string, std::string> user{
        {"HOME", home.string()},
        {"TMPDIR", temporary.string()},
        {"XDG_RUNTIME_DIR", (dir / "xdg-run").string()},
        {"DISPLAY", display.name()},
    };
    const auto with = [&](std::map<std::string, std::string> more) {
        more.insert(user.begin(), user.end());
        return more;
    };
    const fs::path users_trace = dir / "users-trace";
    auto users = platform::Process::start(
        with_environment(with({{"SystemRoot", (run / "Windows").string()},
                               {"PATH", (run / "bin").string() + ":/usr/bin:/bin"},
                               {"TOVRIN_TEST_TRACE", users_trace.string()}}),
                         {(run / PROGRAM).string()}, dir / "users.log"));
    ASSERT_TRUE(users.has_value());
    ASSERT_TRUE(
        test_support::eventually([&] { return count_lines(users_trace, "loaded ") > 0; }, 120s))
        << read_bytes(dir / "users.log");
    const fs::path lock = dir / "xdg-run" / "com.quelmora.vpn" / "instance.lock";
    struct stat lock_before {};
    ASSERT_EQ(::stat(lock.c_str(), &lock_before), 0);

    auto demo = platform::Process::start(with_environment(
        with({{"TOVRIN_TEST_TRACE", (dir / "demo-trace").string()},
              {"TOVRIN_TEST_PAGE_SCRIPT",
               (fs::path(TOVRIN_FIXTURES_DIR) / "page_scripts" / "accept_offer.js").string()}}),
        {(SOURCE_DIR / "scripts" / "demo").string(), BUILD_DIR.string()}, dir / "demo.log"));
    ASSERT_TRUE(demo.has_value());
    // The demo's own program takes the offer and stores the subscription in the demo's profile.
    EXPECT_TRUE(
        test_support::eventually([&] { return demo_subscription(temporary).has_value(); }, 120s))
        << read_bytes(dir / "demo.log");
    EXPECT_EQ(demo->poll().value_or(platform::Process::State::ended),
              platform::Process::State::running)
        << read_bytes(dir / "demo.log");
    // The user's program heard nothing of the demo: no second launch, no offer.
    EXPECT_EQ(count_lines(users_trace, "second-instance"), 0u) << read_bytes(users_trace);

    // A later launch of the user's, while the demo runs, reaches the user's program, not the
    // demo's.
    const auto later_launch = [&](const char* name) {
        auto later = platform::run_to_end(
            with_environment(with({{"TOVRIN_TEST_TRACE", (dir / name).string()}}),
                             {(run / PROGRAM).string()}, dir / (std::string(name) + ".log")));
        ASSERT_TRUE(later.has_value());
        EXPECT_EQ(later->exit_code, 0u) << read_bytes(dir / (std::string(name) + ".log"));
    };
    later_launch("later-trace");
    EXPECT_TRUE(test_support::eventually(
        [&] { return count_lines(users_trace, "second-instance") == 1; }, 30s));
    EXPECT_EQ(count_lines(dir / "demo-trace", "second-instance"), 0u);

    ASSERT_TRUE(demo->terminate().has_value());
    EXPECT_EQ(end_of(*demo), 0u) << read_bytes(dir / "demo.log");
    EXPECT_EQ(snapshot(temporary), (std::map<std::string, std::string>{}));

    EXPECT_EQ(count_lines(users_trace, "second-instance"), 1u);
    EXPECT_EQ(count_lines(users_trace, "emit subscription-import-offered"), 0u);
    EXPECT_EQ(count_lines(users_trace, "answer pending_import ok null"),
              count_lines(users_trace, "answer pending_import "));
    EXPECT_GT(count_lines(users_trace, "answer pending_import "), 0u);
    EXPECT_EQ(users->poll().value_or(platform::Process::State::ended),
              platform::Process::State::running);
    // Its lock is the file it took, and a later launch of the user's still reaches it once the
    // demo has ended.
    struct stat lock_after {};
    ASSERT_EQ(::stat(lock.c_str(), &lock_after), 0);
    EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
    later_launch("last-trace");
    EXPECT_TRUE(test_support::eventually(
        [&] { return count_lines(users_trace, "second-instance") == 2; }, 30s));

    ASSERT_TRUE(users->terminate().has_value());
    EXPECT_EQ(end_of(*users), 0u) << read_bytes(dir / "users.log");
}

TEST(LayOut, AProgramRunningFromTheLayoutKeepsTheFilesItRunsFrom) {
    const Display display;
    ASSERT_FALSE(display.name().empty());
    test_support::TempDir dir;
    const fs::path run = dir / "run";
    const fs::path lay_out = SOURCE_DIR / "scripts" / "lay-out";
    const auto lay_out_from = [&](const fs::path& build) {
        auto finished = platform::run_to_end(with_environment(
            {}, {lay_out.string(), build.string(), run.string()}, dir / "lay-out.log"));
        return finished && finished->exit_code == 0;
    };
    ASSERT_TRUE(lay_out_from(BUILD_DIR)) << read_bytes(dir / "lay-out.log");

    fs::create_directories(dir / "home");
    fs::create_directories(dir / "xdg-run");
    fs::permissions(dir / "xdg-run", fs::perms::owner_all);
    const auto env = [&](const std::string& trace) {
        return std::map<std::string, std::string>{
            {"HOME", (dir / "home").string()},
            {"XDG_RUNTIME_DIR", (dir / "xdg-run").string()},
            {"DISPLAY", display.name()},
            {"SystemRoot", (run / "Windows").string()},
            {"PATH", (run / "bin").string() + ":/usr/bin:/bin"},
            {"TOVRIN_TEST_TRACE", (dir / trace).string()},
        };
    };
    auto program = platform::Process::start(
        with_environment(env("trace"), {(run / PROGRAM).string()}, dir / "program.log"));
    ASSERT_TRUE(program.has_value());
    ASSERT_TRUE(
        test_support::eventually([&] { return count_lines(dir / "trace", "loaded ") > 0; }, 120s))
        << read_bytes(dir / "program.log");

    // The files the running program was started from, held open as it holds them mapped.
    struct Held {
        const char* name;
        int fd;
        struct stat info;
    };
    std::vector<Held> held;
    for (const char* name : {PROGRAM, MODULE}) {
        Held file{name, ::open((run / name).c_str(), O_RDONLY | O_CLOEXEC), {}};
        ASSERT_GE(file.fd, 0);
        ::fstat(file.fd, &file.info);
        held.push_back(file);
    }

    // A newer build: its module one byte longer.
    const fs::path newer = dir / "newer";
    fs::create_directories(newer / "src" / "app");
    fs::create_directories(newer / "standins");
    fs::create_directory_symlink(BUILD_DIR / "standins" / "bin", newer / "standins" / "bin");
    fs::copy_file(BUILD_DIR / "src" / "app" / PROGRAM, newer / "src" / "app" / PROGRAM);
    fs::copy_file(BUILD_DIR / "src" / "app" / MODULE, newer / "src" / "app" / MODULE);
    { std::ofstream(newer / "src" / "app" / MODULE, std::ios::binary | std::ios::app) << '\0'; }

    struct Case {
        const char* build;
        fs::path dir;
        bool module_replaced;
    };
    const Case cases[] = {
        {"the same build again", BUILD_DIR, false},
        {"a newer build", newer, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        ASSERT_TRUE(lay_out_from(c.dir)) << read_bytes(dir / "lay-out.log");
        for (const Held& file : held) {
            SCOPED_TRACE(file.name);
            struct stat now {};
            ::fstat(file.fd, &now);
            // What the program runs from is not changed...
            EXPECT_EQ(now.st_size, file.info.st_size);
            EXPECT_EQ(now.st_mtim.tv_sec, file.info.st_mtim.tv_sec);
            EXPECT_EQ(now.st_mtim.tv_nsec, file.info.st_mtim.tv_nsec);
            // ...and the name holds the new file, or the same one when it did not change.
            struct stat named {};
            ASSERT_EQ(::stat((run / file.name).c_str(), &named), 0);
            const bool replaced = c.module_replaced && std::string_view(file.name) == MODULE;
            EXPECT_EQ(named.st_ino != file.info.st_ino, replaced);
            EXPECT_EQ(named.st_size, file.info.st_size + (replaced ? 1 : 0));
        }
    }

    // The running program still answers: a later launch from the new layout hands over to it.
    const std::size_t launches = count_lines(dir / "trace", "second-instance");
    auto later = platform::run_to_end(
        with_environment(env("later-trace"), {(run / PROGRAM).string()}, dir / "later.log"));
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->exit_code, 0u) << read_bytes(dir / "later.log");
    EXPECT_TRUE(test_support::eventually(
        [&] { return count_lines(dir / "trace", "second-instance") > launches; }, 30s));
    EXPECT_EQ(program->poll().value_or(platform::Process::State::ended),
              platform::Process::State::running);

    for (const Held& file : held) {
        ::close(file.fd);
    }
    ASSERT_TRUE(program->terminate().has_value());
    EXPECT_EQ(program->wait(), 0u) << read_bytes(dir / "program.log");
}

}  // namespace
}  // namespace tovrin
