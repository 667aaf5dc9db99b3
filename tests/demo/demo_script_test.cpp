// scripts/demo and scripts/lay-out with this build, under a virtual display of their own: the
// demo keeps its folders in a profile of its own and leaves the user's home as it found it, a
// second demo leaves the running one be, a demo stopped at any moment ends with the status that
// moment calls for and leaves neither its directory nor a process behind, nor does a demo whose
// launcher or script is killed, any TMPDIR works and runs nothing, the provider's pages open in
// the user's own browser, the demo's program runs apart from the user's own, the launcher the
// demo starts its program with waits for everything the program started and signals nothing
// else, and laying the program out again while it runs never changes the files it runs from.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "support/process_ending.hpp"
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
const fs::path DEMO = SOURCE_DIR / "scripts" / "demo";
const fs::path LAUNCHER = BUILD_DIR / "tests" / "tovrin-demo-launcher";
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

// A command run with exactly these environment variables (and a plain PATH unless they give
// one), its output and error in `log`.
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

const std::map<std::string, std::string> NOTHING;

// The whole lines of a trace that start with `prefix`: a last line without its end is still
// being written.
std::vector<std::string> lines_of(const fs::path& trace, std::string_view prefix) {
    std::vector<std::string> found;
    std::error_code error;
    if (!fs::exists(trace, error)) {
        return found;
    }
    const std::string text = read_bytes(trace);
    for (std::size_t start = 0, end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        const std::string_view line = std::string_view(text).substr(start, end - start);
        if (line.starts_with(prefix)) {
            found.emplace_back(line);
        }
    }
    return found;
}

std::size_t count_lines(const fs::path& trace, std::string_view prefix) {
    return lines_of(trace, prefix).size();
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

using test_support::ProcessEntry;

// The running processes whose environment holds `entry` ("NAME=value"), by id. Every process
// that a demo starts inherits the HOME it was given.
std::map<int, ProcessEntry> processes_with(const std::string& entry) {
    std::map<int, ProcessEntry> found;
    for (ProcessEntry& process : test_support::all_processes()) {
        if (!process.ended() && test_support::environment_holds(process.pid, entry)) {
            found[process.pid] = std::move(process);
        }
    }
    return found;
}

std::string names(const std::map<int, ProcessEntry>& processes) {
    std::string text;
    for (const auto& [id, process] : processes) {
        text += process.label() + " ";
    }
    return text;
}

// The session a process is in, or -1.
int session_of(int pid) {
    const auto process = test_support::read_process(pid);
    return process ? process->session : -1;
}

// The id of the process with this name among `processes`, or 0.
int id_of(const std::map<int, ProcessEntry>& processes, std::string_view name) {
    for (const auto& [id, process] : processes) {
        if (process.name == name) {
            return id;
        }
    }
    return 0;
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

// How a demo is started.
struct DemoStart {
    fs::path build = BUILD_DIR;
    const char* page_script = nullptr;  // in tests/fixtures/page_scripts
    bool own_session = false;           // in a session of its own, as in a terminal of its own
    std::map<std::string, std::string> env = {};  // beside the user's
};

// What a demo runs in: a user's home, TMPDIR and runtime directory, each of the user's own, and
// the demo's trace and log beside them. A demo started from here leaves all three as it found
// them (the runtime directory empty).
class UserWorld {
  public:
    // `temporary` is the name of the TMPDIR in the world's folder (it may hold folders).
    explicit UserWorld(std::string display = "", const std::string& temporary_name = "tmp")
        : home(dir_ / "home"),
          temporary(dir_ / temporary_name),
          runtime(dir_ / "xdg-run"),
          trace(dir_ / "trace"),
          log(dir_ / "demo.log"),
          display_(std::move(display)) {
        fs::create_directories(home);
        fs::create_directories(temporary);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    }

    const fs::path& dir() const { return dir_.path(); }

    // The user's environment: their home, folders and display, and the program's trace.
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> env{
            {"HOME", home.string()},
            {"TMPDIR", temporary.string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"TOVRIN_TEST_TRACE", trace.string()},
        };
        if (!display_.empty()) {
            env["DISPLAY"] = display_;
        }
        return env;
    }

    platform::Process start_demo(const DemoStart& how = {}) const {
        auto env = this->env();
        if (how.page_script != nullptr) {
            env["TOVRIN_TEST_PAGE_SCRIPT"] =
                (fs::path(TOVRIN_FIXTURES_DIR) / "page_scripts" / how.page_script).string();
        }
        for (const auto& [name, value] : how.env) {
            env[name] = value;
        }
        std::vector<std::string> argv{DEMO.string(), how.build.string()};
        if (how.own_session) {
            argv.insert(argv.begin(), "setsid");
        }
        auto started = platform::Process::start(with_environment(env, argv, log));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
        return std::move(*started);
    }

    // The processes of the demo's, by the home each inherited.
    std::map<int, ProcessEntry> demo_processes() const {
        return processes_with("HOME=" + home.string());
    }
    std::string said() const {
        std::error_code error;
        return fs::exists(log, error) ? read_bytes(log) : std::string();
    }
    bool traced(std::string_view prefix, std::chrono::milliseconds limit = 120s) const {
        return test_support::eventually([&] { return count_lines(trace, prefix) > 0; }, limit);
    }

    // The demo left nothing: no process, nothing in TMPDIR, nothing in the runtime directory.
    void expect_left_nothing() const {
        EXPECT_EQ(names(demo_processes()), "") << said();
        EXPECT_EQ(snapshot(temporary), NOTHING) << said();
        EXPECT_EQ(snapshot(runtime), NOTHING) << said();
    }

  private:
    test_support::TempDir dir_;

  public:
    const fs::path home;
    const fs::path temporary;
    const fs::path runtime;
    const fs::path trace;
    const fs::path log;

  private:
    std::string display_;
};

// A build directory whose stand-ins, launcher and opener are this build's, whose program is the
// shell script `program`, and whose provider is this build's or the shell script `provider`.
fs::path fake_build(const fs::path& dir, const std::string& program,
                    const std::string& provider = "") {
    const fs::path build = dir / "build";
    fs::create_directories(build / "src" / "app");
    fs::create_directories(build / "standins");
    fs::create_directories(build / "tests");
    fs::create_directory_symlink(BUILD_DIR / "standins" / "bin", build / "standins" / "bin");
    for (const char* tool : {"tovrin-demo-launcher", "tovrin-demo-opener"}) {
        fs::create_symlink(BUILD_DIR / "tests" / tool, build / "tests" / tool);
    }
    if (provider.empty()) {
        fs::create_symlink(BUILD_DIR / "tests" / "tovrin-demo-provider",
                           build / "tests" / "tovrin-demo-provider");
    } else {
        write_bytes(build / "tests" / "tovrin-demo-provider", provider);
        fs::permissions(build / "tests" / "tovrin-demo-provider", fs::perms::owner_all);
    }
    write_bytes(build / "src" / "app" / PROGRAM, program);
    fs::permissions(build / "src" / "app" / PROGRAM, fs::perms::owner_all);
    write_bytes(build / "src" / "app" / MODULE, "");
    return build;
}

// A program that stands in for one whose helper outlives it: it leaves behind, in a session of
// its own and deaf to the ending signals, a writer that fills the profile's shader cache while
// the program runs and goes on for TOVRIN_TEST_WRITER_SECONDS seconds of the clock after the
// program has ended, however busy the machine is.
const std::string PROGRAM_LEAVING_A_WRITER =
    "#!/bin/sh\n"
    "setsid bash -c 'trap \"\" TERM INT HUP; i=0; end=\n"
    "while [ -z \"$end\" ] || [ $SECONDS -lt $end ]; do\n"
    "  [ -z \"$end\" ] && ! kill -0 $1 2>/dev/null && end=$((SECONDS + $3))\n"
    "  mkdir -p \"$2/$i\" && echo entry >\"$2/$i/entry\"; i=$((i+1)); sleep 0.01\n"
    "done' bash $$ \"$XDG_CACHE_HOME/mesa_shader_cache\" "
    "\"$TOVRIN_TEST_WRITER_SECONDS\" </dev/null >/dev/null 2>&1 &\n"
    "trap 'exit 0' TERM INT HUP\n"
    "while :; do sleep 0.05; done\n";

// Whether the writer of PROGRAM_LEAVING_A_WRITER writes in a demo's profile under `temporary`.
bool writer_writes(const fs::path& temporary) {
    std::error_code error;
    for (fs::directory_iterator entry(temporary, error), end; !error && entry != end;
         entry.increment(error)) {
        if (fs::exists(entry->path() / "profile" / "cache" / "mesa_shader_cache" / "1", error)) {
            return true;
        }
    }
    return false;
}

// The list after "they were killed: " in the line of `said` that holds `line`, or nothing.
std::optional<std::string> killed_in(const std::string& said, std::string_view line) {
    const auto at = said.find(line);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto list = said.find("they were killed: ", at);
    const auto end = said.find('\n', at);
    if (list == std::string::npos || list > end) {
        return std::nullopt;
    }
    return said.substr(list, end - list);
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
        const UserWorld world(display.name());
        for (const auto& [name, bytes] : c.files) {
            write_bytes(world.home / name, bytes);
        }
        const auto before = snapshot(world.home);
        auto first = world.start_demo({.page_script = "accept_offer.js"});

        // The program accepts the demo's offer and stores the subscription in the demo's
        // profile.
        const bool stored = test_support::eventually(
            [&] { return demo_subscription(world.temporary).has_value(); }, 120s);
        EXPECT_TRUE(stored) << world.said();

        if (c.second_demo) {
            auto second = platform::run_to_end(with_environment(
                world.env(), {DEMO.string(), BUILD_DIR.string()}, world.dir() / "second.log"));
            ASSERT_TRUE(second.has_value());
            EXPECT_EQ(second->exit_code, 1u);
            EXPECT_EQ(read_bytes(world.dir() / "second.log"),
                      "run: the demo already runs (its window is open); close that window to "
                      "start it again\n");
            // The first one's program still answers the page.
            const std::size_t answers = count_lines(world.trace, "answer vpn_status ok");
            EXPECT_TRUE(test_support::eventually(
                [&] { return count_lines(world.trace, "answer vpn_status ok") > answers; }, 30s));
        }

        ASSERT_TRUE(first.terminate().has_value());
        EXPECT_EQ(end_of(first), 0u) << world.said();
        // Left as it was found, and the demo's own directory went with it; the demo's program
        // kept its single-instance folder there too, not in the user's runtime directory.
        EXPECT_EQ(snapshot(world.home), before);
        world.expect_left_nothing();
    }
}

// Whether the trace shows the update's download under way: an update state "downloading" with
// some bytes received.
bool download_under_way(const fs::path& trace) {
    for (const std::string& line : lines_of(trace, "answer update_status ok ")) {
        auto state =
            json::parse_strict(line.substr(std::string("answer update_status ok ").size()));
        if (state && state->value.is_object() && state->value.value("phase", "") == "downloading" &&
            state->value.value("received", 0) > 0) {
            return true;
        }
    }
    return false;
}

// Stopped by a signal at a moment after its page shows content, while the web view's helper
// processes run (and may write their caches into the demo's profile), the demo waits for every
// process its program started before it removes its directory, and ends with status 0. Each
// moment is one the trace shows, and one that lasts: the call that is under way then is never
// answered.
TEST(DemoScript, StoppedWhileItsPageRunsItEndsWithStatusZeroAndLeavesNothingBehind) {
    struct Case {
        const char* how;
        int signal;
        bool whole_group;  // Ctrl-C in a terminal reaches every process of the foreground group
        const char* page_script;
        std::function<bool(const UserWorld&)> moment;  // the moment of the signal
        const char* unanswered = "";                   // a call under way then, never answered
        const char* also_running = "";                 // a process of the program's by then
        std::map<std::string, std::string> env = {};
    };
    const auto line = [](std::string prefix) {
        return [prefix](const UserWorld& world) { return count_lines(world.trace, prefix) > 0; };
    };
    // The subscription's answer held back: the import stays under way once the provider has
    // been asked for it.
    const std::map<std::string, std::string> held{{"TOVRIN_DEMO_HOLD_SUBSCRIPTION_MS", "120000"}};
    const auto import_held = [](const UserWorld& world) {
        return count_lines(world.trace, "call accept_import ") > 0 &&
               world.said().find("demo: the subscription's answer is held back\n") !=
                   std::string::npos;
    };
    const auto downloading = [](const UserWorld& world) { return download_under_way(world.trace); };
    const std::vector<Case> cases{
        {"SIGTERM as the page shows content", SIGTERM, false, "accept_offer.js",
         line("answer get_subscription ")},
        {"Ctrl-C as the page shows content", SIGINT, true, "accept_offer.js",
         line("answer get_subscription ")},
        {"SIGTERM while the offer is taken", SIGTERM, false, "accept_offer.js", import_held,
         "answer accept_import ", "", held},
        {"Ctrl-C while the offer is taken", SIGINT, true, "accept_offer.js", import_held,
         "answer accept_import ", "", held},
        {"SIGTERM while the update downloads", SIGTERM, false, "download_update.js", downloading,
         "answer download_update "},
        {"Ctrl-C while the update downloads", SIGINT, true, "download_update.js", downloading,
         "answer download_update "},
        {"SIGTERM while connected", SIGTERM, false, "accept_and_connect.js",
         line("answer start_vpn ok {\"connected\":true"), "", "sing-box.exe"},
    };
    const Display display;
    ASSERT_FALSE(display.name().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const UserWorld world(display.name());
        auto demo =
            world.start_demo({.page_script = c.page_script, .own_session = true, .env = c.env});
        ASSERT_TRUE(test_support::eventually([&] { return c.moment(world); }, 120s))
            << world.said() << read_bytes(world.trace);
        if (!std::string_view(c.unanswered).empty()) {
            ASSERT_EQ(count_lines(world.trace, c.unanswered), 0u);
        }

        const std::string running = names(world.demo_processes());
        EXPECT_NE(running.find("WebKitWebProces"), std::string::npos) << running;
        EXPECT_NE(running.find(c.also_running), std::string::npos) << running;
        const auto id = static_cast<pid_t>(demo.id());
        ASSERT_EQ(::kill(c.whole_group ? -id : id, c.signal), 0);
        EXPECT_EQ(end_of(demo), 0u) << world.said();
        // Gone at once: nothing of the demo's is left to end later.
        world.expect_left_nothing();
        if (!std::string_view(c.unanswered).empty()) {
            EXPECT_EQ(count_lines(world.trace, c.unanswered), 0u) << read_bytes(world.trace);
        }
    }
}

// Stopped while it starts, the demo ends at once and leaves nothing behind: with status 130 when
// its program had not started yet (and then never runs), with the program's 0 once the program
// has started, however early.
TEST(DemoScript, StoppedAsItStartsItEndsWith130BeforeItsProgramRunsAndZeroOnceItDoes) {
    const Display display;
    ASSERT_FALSE(display.name().empty());
    struct Case {
        const char* moment;
        bool provider_held;  // a provider that never says it is ready
        std::function<bool(const UserWorld&)> reached;
        std::uint32_t status;
    };
    const std::vector<Case> cases{
        {"while its provider starts", true,
         [](const UserWorld& world) { return fs::exists(world.dir() / "provider-started"); }, 130},
        {"as its program's process starts", false,
         [](const UserWorld& world) {
             return id_of(world.demo_processes(), "quelmoravpn-des") != 0;
         },
         0},
        {"once its window shows", false,
         [](const UserWorld& world) { return count_lines(world.trace, "window main ") > 0; }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        const UserWorld world(display.name());
        DemoStart how;
        if (c.provider_held) {
            // It says it has started, then reads its input to the end (the script's end) and
            // ends without a word.
            how.build = fake_build(world.dir(), "#!/bin/sh\nexit 3\n",
                                   "#!/bin/sh\n: >\"$PROVIDER_STARTED\"\nexec cat >/dev/null\n");
            how.env["PROVIDER_STARTED"] = (world.dir() / "provider-started").string();
        }
        auto demo = world.start_demo(how);
        ASSERT_TRUE(test_support::eventually([&] { return c.reached(world); }, 120s))
            << world.said();
        ASSERT_TRUE(demo.terminate().has_value());
        EXPECT_EQ(end_of(demo), c.status) << world.said();
        world.expect_left_nothing();
        if (c.status == 130) {
            // The program never ran.
            EXPECT_FALSE(fs::exists(world.trace));
        }
    }
}

// The buttons of the provider's pages, pressed in the demo's window: each page is the demo
// provider's own, served on loopback, and opens in the user's own browser (xdg-open as the user
// finds it on PATH), with the user's own home, folders and temporary directory, from where the
// user started the demo. The browser is not the demo's: it still runs once the window has closed
// and the demo has ended, nothing named it, and nothing of it is in the demo's directory.
TEST(DemoScript, TheProviderButtonsOpenItsPagesInTheUsersOwnBrowser) {
    const Display display;
    ASSERT_FALSE(display.name().empty());
    const UserWorld world(display.name());
    // The user's browser: it notes how it was started and what the address gave it, then stays.
    const fs::path bin = world.dir() / "bin";
    const fs::path opened = world.dir() / "opened";
    write_bytes(
        bin / "xdg-open",
        "#!/bin/bash\n"
        "note=$BROWSER_NOTES/$$\n"
        "{ printf 'address %s\\n' \"$1\"\n"
        "  for name in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME \\\n"
        "    XDG_RUNTIME_DIR TMPDIR; do printf '%s %s\\n' \"$name\" \"${!name-unset}\"; done\n"
        "  printf 'directory %s\\n' \"$PWD\"\n"
        "  rest=${1#http://}; host=${rest%%/*}\n"
        "  exec 3<>\"/dev/tcp/${host%:*}/${host##*:}\"\n"
        "  printf 'GET /%s HTTP/1.0\\r\\nHost: %s\\r\\n\\r\\n' \"${rest#*/}\" \"$host\" >&3\n"
        "  cat <&3\n"
        "} >\"$note.part\" 2>&1\n"
        "mv \"$note.part\" \"$note\"\n"
        "exec sleep 1000\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    fs::create_directories(opened);
    const fs::path started_in = world.dir() / "where the user is";
    fs::create_directories(started_in);
    std::map<std::string, std::string> users{
        {"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"BROWSER_NOTES", opened.string()},
        {"XDG_CONFIG_HOME", (world.dir() / "user config").string()},
        {"XDG_DATA_HOME", (world.dir() / "user data").string()},
        {"XDG_CACHE_HOME", (world.dir() / "user cache").string()},
    };
    auto env = world.env();
    env.insert(users.begin(), users.end());
    env["TOVRIN_TEST_PAGE_SCRIPT"] =
        (fs::path(TOVRIN_FIXTURES_DIR) / "page_scripts" / "provider_pages.js").string();
    // Started from `started_in`, as from the user's terminal there.
    auto demo = platform::Process::start(
        with_environment(env,
                         {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh",
                          started_in.string(), DEMO.string(), BUILD_DIR.string()},
                         world.log));
    ASSERT_TRUE(demo.has_value());
    ASSERT_TRUE(test_support::eventually(
        [&] { return count_lines(world.trace, "answer open_subscription_page ok null") == 2; },
        120s))
        << world.said() << read_bytes(world.trace);
    ASSERT_TRUE(test_support::eventually(
        [&] {
            std::size_t notes = 0;
            for (const auto& entry : fs::directory_iterator(opened)) {
                notes += entry.path().extension().empty() ? 1 : 0;
            }
            return notes == 2;
        },
        30s));
    const int demo_session = session_of(static_cast<int>(demo->id()));
    // The window closed (the program's close path), the demo ends as after it.
    const int program = id_of(world.demo_processes(), "quelmoravpn-des");
    ASSERT_NE(program, 0);
    ASSERT_EQ(::kill(program, SIGTERM), 0);
    EXPECT_EQ(end_of(*demo), 0u) << world.said();

    const std::string site_line = "demo: the provider's web site ";
    const std::string said = world.said();
    const auto site_at = said.find(site_line);
    ASSERT_NE(site_at, std::string::npos) << said;
    const auto site_from = site_at + site_line.size();
    const std::string site = said.substr(site_from, said.find(' ', site_from) - site_from);
    EXPECT_TRUE(site.starts_with("http://127.0.0.1:")) << site;
    std::set<std::string> addresses;
    for (const auto& entry : fs::directory_iterator(opened)) {
        const int browser = std::stoi(entry.path().filename().string());
        SCOPED_TRACE("browser " + std::to_string(browser));
        const std::string note = read_bytes(entry.path());
        const std::string address = note.substr(8, note.find('\n') - 8);
        addresses.insert(address);
        // The user's own environment and folders, nothing of the demo's profile.
        EXPECT_NE(note.find("\nHOME " + world.home.string() + "\n"), std::string::npos) << note;
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            EXPECT_NE(note.find("\n" + std::string(name) + " " + users.at(name) + "\n"),
                      std::string::npos)
                << note;
        }
        EXPECT_NE(note.find("\nXDG_STATE_HOME unset\n"), std::string::npos) << note;
        EXPECT_NE(note.find("\nXDG_RUNTIME_DIR " + world.runtime.string() + "\n"),
                  std::string::npos)
            << note;
        EXPECT_NE(note.find("\nTMPDIR " + world.temporary.string() + "\n"), std::string::npos)
            << note;
        EXPECT_NE(note.find("\ndirectory " + started_in.string() + "\n"), std::string::npos)
            << note;
        // The page the provider serves for it.
        EXPECT_NE(note.find("HTTP/1.1 200"), std::string::npos) << note;
        EXPECT_NE(note.find(address.ends_with("/buy") ? "<h1>Оформление подписки</h1>"
                                                      : "<h1>Личный кабинет</h1>"),
                  std::string::npos)
            << note;
        // Still running, the demo having ended, and named nowhere.
        const auto browser_now = processes_with("BROWSER_NOTES=" + opened.string());
        ASSERT_TRUE(browser_now.contains(browser)) << names(browser_now);
        EXPECT_EQ(browser_now.at(browser).name, "sleep");
        // In a session of its own: a Ctrl-C in the demo's terminal does not reach it.
        EXPECT_NE(session_of(browser), demo_session);
        EXPECT_NE(session_of(browser), -1);
        EXPECT_EQ(said.find(" (" + std::to_string(browser) + ")"), std::string::npos) << said;
        ::kill(browser, SIGTERM);
    }
    EXPECT_EQ(addresses, (std::set<std::string>{site + "/buy", site + "/account"}));
    EXPECT_TRUE(test_support::eventually([&] { return world.demo_processes().empty(); }))
        << names(world.demo_processes());
    EXPECT_EQ(snapshot(world.temporary), NOTHING);
    EXPECT_EQ(snapshot(world.runtime), NOTHING);
}

// Whatever TMPDIR the user has, the demo takes its folders under it (or, when the program's
// socket would not fit there, a short private one for its runtime directory), shows its window,
// runs nothing that the path holds, and leaves TMPDIR and /tmp as it found them.
TEST(DemoScript, AnyTemporaryDirectoryWorksAndRunsNothing) {
    const Display display;
    ASSERT_FALSE(display.name().empty());
    struct Case {
        const char* what;
        std::string name;  // TMPDIR, in the world's folder; RAN stands for that folder
    };
    const std::vector<Case> cases{
        {"an apostrophe", "it's here"},
        {"blanks", "with  two blanks"},
        {"a command in $(…)", "$(touch RAN/ran-dollar)"},
        {"a command in backquotes", "`touch RAN/ran-backquote`"},
        {"line breaks", "new\nline\n"},
        {"Cyrillic letters", "Временные файлы"},
        {"a long path, for which the runtime folder's socket would not fit",
         std::string(70, 'l') + "/" + std::string(20, 'm')},
        {"all of them", "a'b $(touch RAN/ran-all) `touch RAN/ran-all2` \"q\" \\ \n Ж"},
    };
    const auto short_folders = [] {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator("/tmp")) {
            if (entry.path().filename().string().starts_with("tovrin-demo.")) {
                found.insert(entry.path().string());
            }
        }
        return found;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir place;
        std::string name = c.name;
        for (auto at = name.find("RAN"); at != std::string::npos; at = name.find("RAN", at)) {
            name.replace(at, 3, place.path().string());
        }
        const auto before = short_folders();
        const UserWorld world(display.name(), name);
        auto demo = world.start_demo();
        EXPECT_TRUE(world.traced("window main ")) << world.said();
        ASSERT_TRUE(demo.terminate().has_value());
        EXPECT_EQ(end_of(demo), 0u) << world.said();
        world.expect_left_nothing();
        // Nothing ran: no file was made where the path's commands would have made one.
        EXPECT_EQ(snapshot(place.path()), NOTHING);
        EXPECT_EQ(short_folders(), before);
    }
}

// The launcher is killed (SIGKILL) while a process its program started still writes in the
// demo's profile: the script ends that process too, names it, and removes the directory only
// once it has ended. The script is killed: the launcher ends the program, waits for what it
// started, and removes the demo's directory itself; the provider and the opener end with the
// script; nothing is left in TMPDIR.
TEST(DemoScript, AKilledLauncherOrScriptLeavesNothingRunningAndNothingInTheTemporaryDirectory) {
    struct Case {
        const char* killed;
        const char* name;  // the process's, as /proc shows it
        const char* writer_seconds;
    };
    const std::vector<Case> cases{
        {"the launcher", "tovrin-demo-lau", "1000000"},
        {"the script", "", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.killed);
        const UserWorld world;
        auto demo = world.start_demo({.build = fake_build(world.dir(), PROGRAM_LEAVING_A_WRITER),
                                      .env = {{"TOVRIN_TEST_WRITER_SECONDS", c.writer_seconds}}});
        ASSERT_TRUE(test_support::eventually([&] { return writer_writes(world.temporary); }, 60s))
            << world.said();
        const int target = std::string_view(c.name).empty() ? static_cast<int>(demo.id())
                                                            : id_of(world.demo_processes(), c.name);
        ASSERT_NE(target, 0);
        ASSERT_EQ(::kill(target, SIGKILL), 0);
        // Killed itself or told so by its launcher's end, the script ends as killed.
        EXPECT_EQ(end_of(demo), 128u + SIGKILL) << world.said();
        if (std::string_view(c.name).empty()) {
            // The rest ends by itself: the launcher once the writer has ended, the servers with
            // the script.
            EXPECT_TRUE(
                test_support::eventually([&] { return world.demo_processes().empty(); }, 60s))
                << names(world.demo_processes());
            EXPECT_TRUE(
                test_support::eventually([&] { return snapshot(world.temporary).empty(); }, 10s));
        } else {
            const auto killed = killed_in(world.said(), "run: the launcher had gone");
            ASSERT_TRUE(killed) << world.said();
            EXPECT_NE(killed->find(" bash ("), std::string::npos) << *killed;
        }
        world.expect_left_nothing();
    }
}

// The demo's directory outlasts what its program left running, or goes once that has ended or,
// past the launcher's grace period, been killed.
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        const UserWorld world;
        auto demo = world.start_demo({.build = fake_build(world.dir(), PROGRAM_LEAVING_A_WRITER),
                                      .env = {{"TOVRIN_TEST_WRITER_SECONDS", c.seconds}}});
        ASSERT_TRUE(test_support::eventually([&] { return writer_writes(world.temporary); }, 60s))
            << world.said();

        ASSERT_TRUE(demo.terminate().has_value());
        EXPECT_EQ(end_of(demo), 0u) << world.said();
        world.expect_left_nothing();
        // The line names what was killed, in no particular order (the writer's "sleep" may come
        // first).
        const auto killed = killed_in(world.said(), "run: the program had ended");
        EXPECT_EQ(killed && killed->find(" bash (") != std::string::npos, c.killed) << world.said();
    }
}

// The launcher the demo starts its program with: it passes the first ending signal on, ends with
// the program's status, and not before everything the program started has ended or, past its
// grace period, been asked to end (SIGTERM), killed (SIGKILL) if it would not, and named.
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
         "later; they were killed: sh (",
         ""},
        {"a program that leaves a process that ends when asked",
         {"--grace=300", "sh", "-c",
          "setsid sh -c 'trap \"echo asked >>\\\"$MARK\\\"; exit 0\" TERM; "
          "while :; do sleep 0.05; done' </dev/null & exit 0"},
         false,
         0,
         "later; they were killed: sh (",
         "asked\n"},
        {"a program that leaves a process deaf to SIGTERM",
         {"--grace=300", "sh", "-c",
          "setsid sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' </dev/null & exit 0"},
         false,
         0,
         "later; they were killed: sh (",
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
        std::vector<std::string> argv{LAUNCHER.string()};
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

// A stop that comes while the others have their grace (or while the program ignores the first)
// ends what still runs at once, and names it; the launcher then ends, long before the grace.
TEST(DemoLauncher, ASecondStopEndsTheGraceAtOnce) {
    struct Case {
        const char* what;
        std::string program;  // MARK is a file
        const char* ready;    // MARK's content once the first stop has done what it does
        std::uint32_t status;
        const char* killed;  // in the line that names what was ended
    };
    const std::string deaf_helper =
        "setsid sh -c 'trap \"\" TERM INT HUP; while :; do sleep 0.05; done' "
        "</dev/null >/dev/null 2>&1 & ";
    const std::vector<Case> cases{
        {"a program that ends on the first, leaving a process deaf to every stop",
         "trap 'echo stopped >>\"$MARK\"; exit 0' INT; " + deaf_helper +
             "echo ready >\"$MARK\"; while :; do sleep 0.05; done",
         "ready\nstopped\n", 0, "sh ("},
        {"a program that ignores the first, and SIGTERM",
         "trap 'echo ignored >>\"$MARK\"' INT; trap '' TERM; echo ready >\"$MARK\"; "
         "while :; do sleep 0.05; done",
         "ready\nignored\n", 128 + SIGKILL, "sh ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        const fs::path mark = dir / "mark";
        auto launcher = platform::Process::start(with_environment(
            {{"HOME", dir.path().string()}, {"MARK", mark.string()}},
            {LAUNCHER.string(), "--grace=60000", "sh", "-c", c.program}, dir / "log"));
        ASSERT_TRUE(launcher.has_value());
        const auto marked = [&](const char* text) {
            return test_support::eventually(
                [&] { return fs::exists(mark) && read_bytes(mark) == text; }, 10s);
        };
        ASSERT_TRUE(marked("ready\n"));
        const auto id = static_cast<pid_t>(launcher->id());
        ASSERT_EQ(::kill(id, SIGINT), 0);
        ASSERT_TRUE(marked(c.ready)) << read_bytes(mark);
        const auto second = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(id, SIGINT), 0);
        EXPECT_EQ(end_of(*launcher, 30s), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - second, 5s);
        EXPECT_EQ(names(processes_with("HOME=" + dir.path().string())), "");
        const std::string said = read_bytes(dir / "log");
        const auto killed = killed_in(said, "run: stopped again");
        ASSERT_TRUE(killed) << said;
        EXPECT_NE(killed->find(c.killed), std::string::npos) << *killed;
    }
}

// The program leaves two processes: one that ends at once, and one that outlasts the grace. An
// outside process takes the id of the first before the grace ends: the launcher ends the second
// and names it, and never signals the outside process nor names its id. (In a PID namespace of
// the test's own, where an id can be handed out on purpose.)
TEST(DemoLauncher, NeverSignalsAProcessThatTookTheIdOfOneOfItsOwn) {
    test_support::TempDir dir;
    const std::string scenario =
        "launcher=$1 work=$2\n"
        "\"$launcher\" --grace=3000 sh -c '\n"
        "  sh -c \"echo \\$\\$ >\\\"$0/short\\\"; sleep 0.3\" </dev/null &\n"
        "  setsid sleep 1000 </dev/null &\n"
        "  exit 0' \"$work\" 2>\"$work/said\" &\n"
        "launcher_id=$!\n"
        "while [ ! -s \"$work/short\" ]; do sleep 0.01; done\n"
        "read short <\"$work/short\"\n"
        "while [ -e /proc/$short ]; do sleep 0.01; done\n"
        "echo $((short - 1)) >/proc/sys/kernel/ns_last_pid\n"
        "sleep 1000 &\n"
        "outside=$!\n"
        "echo \"$short $outside\" >\"$work/ids\"\n"
        "wait $launcher_id; echo $? >\"$work/status\"\n"
        "if kill -0 $outside 2>/dev/null; then echo alive; kill $outside; else echo gone; fi "
        ">\"$work/outside\"\n";
    auto ran = platform::run_to_end(
        with_environment({},
                         {"unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
                          "/bin/sh", "-c", scenario, "sh", LAUNCHER.string(), dir.path().string()},
                         dir / "log"));
    ASSERT_TRUE(ran.has_value());
    if (!fs::exists(dir / "ids")) {
        GTEST_SKIP() << "no PID namespace of the test's own here: " << read_bytes(dir / "log");
    }
    const std::string ids = read_bytes(dir / "ids");
    const std::string short_id = ids.substr(0, ids.find(' '));
    const std::string outside_id = ids.substr(ids.find(' ') + 1, ids.size() - ids.find(' ') - 2);
    ASSERT_EQ(short_id, outside_id) << "the outside process did not get the id";
    EXPECT_EQ(read_bytes(dir / "status"), "0\n");
    EXPECT_EQ(read_bytes(dir / "outside"), "alive\n");
    const std::string said = read_bytes(dir / "said");
    const auto killed = killed_in(said, "run: the program had ended");
    ASSERT_TRUE(killed) << said;
    EXPECT_NE(killed->find("sleep ("), std::string::npos) << *killed;
    EXPECT_EQ(killed->find("(" + outside_id + ")"), std::string::npos) << *killed;
}

// The user's own program runs (from a layout of its own, with the user's folders) when the demo
// starts: the demo's program runs apart from it, takes the demo's offer itself, and the user's
// program gets no second launch and no offer. A later launch of the user's, while the demo runs,
// goes to the user's program; its single-instance lock stays the file it took and still works
// once the demo has ended.
TEST(DemoScript, RunsApartFromTheUsersOwnProgram) {
    const Display display;
    ASSERT_FALSE(display.name().empty());
    const UserWorld world(display.name());
    const fs::path run = world.dir() / "run";
    ASSERT_TRUE(
        platform::run_to_end(with_environment({},
                                              {(SOURCE_DIR / "scripts" / "lay-out").string(),
                                               BUILD_DIR.string(), run.string()},
                                              world.dir() / "lay-out.log"))
            .value_or(platform::Finished{1, {}, {}})
            .exit_code == 0)
        << read_bytes(world.dir() / "lay-out.log");
    // The user's own program and launches, with the user's environment and a trace each.
    const auto users_env = [&](const fs::path& trace) {
        auto env = world.env();
        env["SystemRoot"] = (run / "Windows").string();
        env["PATH"] = (run / "bin").string() + ":/usr/bin:/bin";
        env["TOVRIN_TEST_TRACE"] = trace.string();
        return env;
    };
    const fs::path users_trace = world.dir() / "users-trace";
    auto users = platform::Process::start(with_environment(
        users_env(users_trace), {(run / PROGRAM).string()}, world.dir() / "users.log"));
    ASSERT_TRUE(users.has_value());
    ASSERT_TRUE(
        test_support::eventually([&] { return count_lines(users_trace, "loaded ") > 0; }, 120s))
        << read_bytes(world.dir() / "users.log");
    const fs::path lock = world.runtime / "com.quelmora.vpn" / "instance.lock";
    struct stat lock_before {};
    ASSERT_EQ(::stat(lock.c_str(), &lock_before), 0);

    auto demo = world.start_demo({.page_script = "accept_offer.js"});
    // The demo's own program takes the offer and stores the subscription in the demo's profile.
    EXPECT_TRUE(test_support::eventually(
        [&] { return demo_subscription(world.temporary).has_value(); }, 120s))
        << world.said();
    EXPECT_EQ(demo.poll().value_or(platform::Process::State::ended),
              platform::Process::State::running)
        << world.said();
    // The user's program heard nothing of the demo: no second launch, no offer.
    EXPECT_EQ(count_lines(users_trace, "second-instance"), 0u) << read_bytes(users_trace);

    // A later launch of the user's, while the demo runs, reaches the user's program, not the
    // demo's.
    const auto later_launch = [&](const char* name) {
        auto later = platform::run_to_end(
            with_environment(users_env(world.dir() / name), {(run / PROGRAM).string()},
                             world.dir() / (std::string(name) + ".log")));
        ASSERT_TRUE(later.has_value());
        EXPECT_EQ(later->exit_code, 0u) << read_bytes(world.dir() / (std::string(name) + ".log"));
    };
    later_launch("later-trace");
    EXPECT_TRUE(test_support::eventually(
        [&] { return count_lines(users_trace, "second-instance") == 1; }, 30s));
    EXPECT_EQ(count_lines(world.trace, "second-instance"), 0u);

    ASSERT_TRUE(demo.terminate().has_value());
    EXPECT_EQ(end_of(demo), 0u) << world.said();
    EXPECT_EQ(snapshot(world.temporary), NOTHING);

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
    EXPECT_EQ(end_of(*users), 0u) << read_bytes(world.dir() / "users.log");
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
