// The desktop program as a user meets it, in a real window on a virtual display of its own
// (Xvfb). Each test starts the program as a child process with its own folders, follows it
// through its test trace and ends it with SIGTERM, the path of closing the window.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/numbers.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "net.hpp"
#include "platform/platform.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_layout.hpp"
#include "test_vpn_server.hpp"

// POSIX asks the program to declare it; glibc declares it as well when _GNU_SOURCE is set.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;

const std::string PRODUCT = TOVRIN_PRODUCT_EXE;
// The desktop module the product loads from beside itself.
const std::string PRODUCT_MODULE = TOVRIN_PRODUCT_MODULE;
const std::string TEST_APP = TOVRIN_WINDOW_TEST_APP;
const std::filesystem::path BUILD_DIR = TOVRIN_WINDOW_TEST_OUTPUT_DIR;

// Every byte but the unreserved ones as %XX, for a link inside an import link.
std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
    return out;
}

std::string import_link(std::string_view subscription_url) {
    return "tovrinvpn://import?url=" + percent_encode(subscription_url);
}

// A subscription body of Hysteria2 servers with these names, and `skipped` profiles the program
// does not take.
std::string hysteria2_body(const std::vector<std::string>& names, int skipped = 0) {
    std::string body;
    for (std::size_t i = 0; i < names.size(); ++i) {
        body += "hysteria2://secret@h" + std::to_string(i + 1) + ".example:443/?sni=cdn.example#" +
                percent_encode(names[i]) + "\n";
    }
    for (int i = 0; i < skipped; ++i) {
        body += "vmess://unsupported-" + std::to_string(i) + "\n";
    }
    return body;
}

// The flag pair of a two-letter country code followed by a name, as providers name servers.
std::string flagged(std::string_view code, std::string_view name) {
    std::string out;
    for (const char letter : code) {
        // U+1F1E6 + (letter - 'A'), in UTF-8.
        const unsigned point = 0x1F1E6u + static_cast<unsigned>(letter - 'A');
        out += static_cast<char>(0xF0);
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out + " " + std::string(name);
}

// A child process with stdout and stderr in files.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& output) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (!env.contains(name) && name != "DISPLAY" && name != "WAYLAND_DISPLAY" &&
                !name.starts_with("XDG_") && !name.starts_with("TOVRIN_")) {
                environment.push_back(text);
            }
        }
        for (const auto& [name, value] : env) {
            environment.push_back(std::string(name).append("=").append(value));
        }
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(environment.size() + 1);
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string out = (output / "stdout").string();
        const std::string err = (output / "stderr").string();
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        const int error =
            posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0) << std::strerror(error);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void signal(int number) { ::kill(pid_, number); }
    pid_t id() const { return pid_; }

    // The exit status, or nothing if the process was still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// One Xvfb server for the tests of this process.
class VirtualDisplay {
  public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 3);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                     "tcp", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        }
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

class WindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { display_ = new VirtualDisplay; }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    }

    std::map<std::string, std::string> environment(bool with_display = true) const {
        std::map<std::string, std::string> env{
            {"HOME", dir_.path().string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"TOVRIN_TEST_TRACE", trace_path().string()},
        };
        if (with_display) {
            env["DISPLAY"] = display_->name();
        }
        return env;
    }

    std::filesystem::path trace_path() const { return dir_ / "trace"; }

    std::vector<std::string> trace() const {
        std::vector<std::string> lines;
        if (!std::filesystem::exists(trace_path())) {
            return lines;
        }
        // Whole lines only: a last line without its end is still being written, and may be read
        // cut short.
        const std::string text = test_support::read_bytes(trace_path());
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // The first trace line that starts with `prefix`, waiting up to `limit` for it.
    std::optional<std::string> wait_for_line(const std::string& prefix,
                                             std::chrono::milliseconds limit = 120s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            for (const std::string& line : trace()) {
                if (line.starts_with(prefix)) {
                    return line;
                }
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    bool traced(const std::string& line) const {
        for (const std::string& entry : trace()) {
            if (entry == line) {
                return true;
            }
        }
        return false;
    }

    std::string stderr_text() const {
        return std::filesystem::exists(dir_ / "stderr") ? test_support::read_bytes(dir_ / "stderr")
                                                        : std::string();
    }

    // The program as scripts/run lays it out: a copy in the resource directory of a Windows-like
    // layout whose stand-ins answer its status queries, so that the page shows a normal state.
    std::string program() {
        if (!layout_) {
            layout_.emplace();
            std::filesystem::copy_file(PRODUCT, layout_->resource_dir() / PROGRAM_NAME);
            std::filesystem::copy_file(
                PRODUCT_MODULE,
                layout_->resource_dir() / std::filesystem::path(PRODUCT_MODULE).filename());
        }
        return (layout_->resource_dir() / PROGRAM_NAME).string();
    }

    // subscription.json as the program keeps it, with the servers of `hysteria2_body(names)`
    // downloaded from `link`: a refresh at start finds the selected server again.
    void store_subscription(const std::string& link, const std::vector<std::string>& names,
                            std::size_t selected) const {
        json::Value servers = json::Value::array();
        for (std::size_t i = 0; i < names.size(); ++i) {
            servers.push_back({{"id", "server-" + std::to_string(i + 1)},
                               {"name", names[i]},
                               {"protocol", "Hysteria2"},
                               {"outbound", {{"type", "hysteria2"}}}});
        }
        const json::Value stored{{"version", 1},
                                 {"subscription_url", link},
                                 {"skipped_servers", 0},
                                 {"selected_server_id", "server-" + std::to_string(selected)},
                                 {"servers", servers}};
        std::filesystem::create_directories(dir_ / "data/com.quelmora.vpn");
        test_support::write_bytes(dir_ / "data/com.quelmora.vpn/subscription.json",
                                  json::to_text(stored));
    }

    // A later launch with `argv` (the program first). It needs no display: it hands its arguments
    // to the running instance and ends before any window exists. Its trace goes to later-trace.
    // The exit status, or nothing if it was still running after a minute.
    std::optional<int> launch_later(const std::vector<std::string>& argv) const {
        auto env = environment(false);
        env["TOVRIN_TEST_TRACE"] = (dir_ / "later-trace").string();
        std::filesystem::create_directories(dir_ / "later");
        Child later(argv, env, dir_ / "later");
        return later.wait(60s);
    }

    // A page script from the fixtures with its placeholders filled in.
    std::string page_script(const std::string& name,
                            const std::map<std::string, std::string>& values) const {
        std::string script = test_support::read_bytes(std::filesystem::path(TOVRIN_FIXTURES_DIR) /
                                                      "page_scripts" / name);
        for (const auto& [placeholder, value] : values) {
            for (auto at = script.find(placeholder); at != std::string::npos;
                 at = script.find(placeholder, at + value.size())) {
                script.replace(at, placeholder.size(), value);
            }
        }
        const std::filesystem::path file = dir_ / name;
        test_support::write_bytes(file, script);
        return file.string();
    }

    // The payloads of the page script's reports, in order.
    std::vector<std::string> reports() const {
        static const std::string PREFIX = "call event/emit ";
        std::vector<std::string> out;
        for (const std::string& line : trace()) {
            if (!line.starts_with(PREFIX + "{\"event\":\"test-report\"")) {
                continue;
            }
            const json::Value call = json::Value::parse(line.substr(PREFIX.size()));
            out.push_back(call.at("payload").get<std::string>());
        }
        return out;
    }

    // The first report that starts with `prefix`, waiting up to `limit` for it; a report of a
    // failure ends the wait at once.
    std::optional<std::string> wait_for_report(const std::string& prefix,
                                               std::chrono::milliseconds limit = 120s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            for (const std::string& report : reports()) {
                if (report.starts_with(prefix)) {
                    return report;
                }
                if (report.starts_with("failed ")) {
                    ADD_FAILURE() << report;
                    return std::nullopt;
                }
            }
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    static constexpr const char* PROGRAM_NAME = "quelmoravpn-desktop.exe";
    static VirtualDisplay* display_;
    test_support::TempDir dir_;
    std::optional<test_support::WindowsLayout> layout_;
};

VirtualDisplay* WindowTest::display_ = nullptr;

TEST_F(WindowTest, WithoutADisplayStartUpFailsWith101AndSaysWhy) {
    Child child({PRODUCT}, environment(false), dir_.path());
    EXPECT_EQ(child.wait(60s), 101);
    EXPECT_EQ(stderr_text(), "error while building Tovrin VPN: cannot open the display\n");
    EXPECT_FALSE(traced("setup"));
}

TEST_F(WindowTest, NodeProbeFormIsRecognisedOnlyAsTheFirstArgument) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // Without a display a desktop start ends with 101, so 0 shows the display was never used.
    const std::vector<Case> cases{
        {{"--tovrin-node-probe", "sing-box", "/nowhere/sing-box.exe"}, 0},
        {{"--tovrin-node-probe"}, 0},
        {{"tovrinvpn://import?url=x", "--tovrin-node-probe"}, 101},
        {{"--TOVRIN-node-probe"}, 101},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{PRODUCT};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Child child(argv, environment(false), dir_.path());
        EXPECT_EQ(child.wait(60s), c.status) << c.arguments[0];
    }
}

TEST_F(WindowTest, WindowMainOpensAt900By680AndDoesNotShrinkBelow760By650) {
    auto env = environment();
    env["TOVRIN_TEST_RESIZE"] = "100x100";
    env["TOVRIN_TEST_SNAPSHOT"] = (BUILD_DIR / "window-main.png").string();
    std::filesystem::remove(BUILD_DIR / "window-main.png");
    Child child({program()}, env, dir_.path());

    EXPECT_TRUE(wait_for_line("loaded tovrin://localhost/index.html"));
    EXPECT_EQ(wait_for_line("window main"), "window main 900x680 title Tovrin VPN");
    // Asked for 100x100, the window takes its smallest size, 760x650, and never a smaller one
    // on the way, however long the display takes to answer.
    EXPECT_TRUE(wait_for_line("resized 760x650", 60s)) << "the window never reached 760x650";
    for (const std::string& line : trace()) {
        int width = 0;
        int height = 0;
        if (std::sscanf(line.c_str(), "resized %dx%d", &width, &height) == 2) {
            EXPECT_GE(width, 760) << line;
            EXPECT_GE(height, 650) << line;
        }
    }
    EXPECT_EQ(wait_for_line("snapshot"), "snapshot " + (BUILD_DIR / "window-main.png").string());
    EXPECT_GT(std::filesystem::file_size(BUILD_DIR / "window-main.png"), 1000u);

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
    EXPECT_TRUE(traced("exit"));
    EXPECT_TRUE(traced("probes stopped"));
    // The web view keeps its data in the local data folder.
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "state/com.quelmora.vpn/webview"));
}

TEST_F(WindowTest, ThePageReachesTheBackEndOnlyThroughTheBridgeRules) {
    auto env = environment();
    env["TOVRIN_TEST_SNAPSHOT"] = (BUILD_DIR / "window-selftest.png").string();
    Child child({TEST_APP}, env, dir_.path());

    const auto report = wait_for_line("call get_subscription {\"selftest\"");
    ASSERT_TRUE(report) << "the page sent no report";
    const json::Value results =
        json::Value::parse(report->substr(std::strlen("call get_subscription ")))["selftest"];
    SCOPED_TRACE(results.dump());
    EXPECT_FALSE(results.contains("crashed"));
    EXPECT_EQ(results["bridge"], true);
    EXPECT_EQ(results["userAgentWindows"], true);

    // The synchronous command's JSON result.
    EXPECT_EQ(results["sync"], json::Value::parse(R"({"ok":true,"value":{"configured":false,
        "skippedServers":0,"servers":[],"selectedServerId":null}})"));
    // Asynchronous answers in the order the calls finished.
    EXPECT_EQ(results["order"], json::Value::parse(R"(["vpn_status","check_nodes"])"));

    // Rejections reach the page as the bare text.
    const auto rejected = [&](const char* name, const std::string& text) {
        EXPECT_EQ(results[name], (json::Value{{"ok", false}, {"type", "string"}, {"error", text}}))
            << name;
    };
    rejected("badArgument",
             "invalid args `serverId` for command `select_server`: expected a string");
    rejected("unknown", "Command bogus not found");
    rejected("refused", "Command window/set_title not allowed");
    rejected("noSuchShellCommand", "Command event/nope not allowed");
    rejected("notAvailable", "Command window/title is not available in this shell");
    EXPECT_EQ(results["oddTargets"],
              json::Value::parse(R"([{"ok":true,"value":null},{"ok":true,"value":null},)"
                                 R"({"ok":true,"value":null},{"ok":true,"value":null},)"
                                 R"({"ok":true,"value":null}])"));
    EXPECT_EQ(results["forged"], (json::Value{{"ok", false},
                                              {"type", "object"},
                                              {"error", "Command get_subscription not allowed"}}));

    // One event reached the listener; after unlisten the second did not.
    EXPECT_EQ(
        results["events"],
        json::Value::parse(R"([{"event":"subscription-import-offered","id":1,"payload":null}])"));

    EXPECT_TRUE(wait_for_line("snapshot"));
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
    // The refused title change changed nothing.
    EXPECT_TRUE(traced("closing title Tovrin VPN"));
}

TEST_F(WindowTest, ARestartRunsTheProgramAgainInTheSameProcessAsTheRunningInstance) {
    auto env = environment();
    env["TOVRIN_TEST_RESTART_MARKER"] = (dir_ / "restarted").string();
    Child child({TEST_APP, "tovrinvpn://import?url=first-launch-only"}, env, dir_.path());

    // The restarted program opens its window again and takes the guard again (the old
    // descriptors closed with the old program), so its own page runs to its report.
    ASSERT_TRUE(wait_for_line("call get_subscription {\"selftest\""));
    std::vector<std::string> lifecycle;
    for (const std::string& line : trace()) {
        if (line == "setup" || line.starts_with("loaded") || line.starts_with("import-link") ||
            line.starts_with("handed over")) {
            lifecycle.push_back(line);
        }
    }
    // The first program restarts on its page's first status query, which may come before the
    // web view has reported that page loaded: its "loaded" line may be missing.
    if (lifecycle.size() >= 3 &&
        std::find(lifecycle.begin() + 1, lifecycle.end(), "setup") - lifecycle.begin() == 3 &&
        lifecycle[2] == "loaded tovrin://localhost/index.html") {
        lifecycle.erase(lifecycle.begin() + 2);
    }
    EXPECT_EQ(lifecycle, (std::vector<std::string>{
                             "setup", "import-link tovrinvpn://import?url=first-launch-only",
                             "setup", "loaded tovrin://localhost/index.html"}));
    // The same process: the test's child handle still ends it.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
}

TEST_F(WindowTest, ALaterLaunchHandsItsArgumentsToTheRunningInstanceAndEndsWithZero) {
    Child running({program()}, environment(), dir_.path());
    ASSERT_TRUE(wait_for_line("loaded "));

    const std::string link = "tovrinvpn://import?url=https%3A%2F%2Fexample.com%2Fsub";
    EXPECT_EQ(launch_later({program(), link, "a b", "", std::string("\xff", 1), "last"}), 0);
    EXPECT_EQ(test_support::read_bytes(dir_ / "later-trace"),
              "handed over to the running instance\n");
    ASSERT_TRUE(wait_for_line("import-link last"));
    EXPECT_EQ(launch_later({program()}), 0);
    ASSERT_TRUE(wait_for_line("second-instance 1"));

    std::vector<std::string> handed;
    bool after_first_launch = false;
    for (const std::string& line : trace()) {
        if (line == "second-instance 6") {
            after_first_launch = true;
        } else if (after_first_launch &&
                   (line.starts_with("import-link") || line == "skipped argument")) {
            handed.push_back(line);
        }
    }
    // In order and unchanged; the argument that is not UTF-8 text is skipped; the launch with
    // the program path alone hands on nothing.
    EXPECT_EQ(handed,
              (std::vector<std::string>{"import-link " + link, "import-link a b", "import-link ",
                                        "skipped argument", "import-link last"}));

    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(60s), 0);

    // The guard went with the instance: the next launch runs a window of its own.
    Child next({program()}, environment(), dir_.path());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    int loads = 0;
    while (loads < 2 && std::chrono::steady_clock::now() < deadline) {
        loads = 0;
        for (const std::string& line : trace()) {
            loads += line.starts_with("loaded ") ? 1 : 0;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(loads, 2);
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(60s), 0);
}

TEST_F(WindowTest, ALaterLaunchThatTheRunningInstanceDoesNotAnswerEndsWithoutAWindow) {
    // A running instance that holds the guard and listens, but never takes a message.
    const auto guard_dir = dir_ / "run" / "com.quelmora.vpn";
    std::filesystem::create_directories(guard_dir);
    std::filesystem::permissions(guard_dir, std::filesystem::perms::owner_all);
    const int lock =
        ::open((guard_dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (guard_dir / "instance.sock").c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    // With a display at hand, a second instance would open its window here.
    Child later({PRODUCT, "tovrinvpn://import?url=https%3A%2F%2Fexample.com%2Fsub"}, environment(),
                dir_.path());
    EXPECT_EQ(later.wait(60s), 101);
    EXPECT_EQ(stderr_text(),
              "error while building Tovrin VPN: the single-instance plugin failed: Tovrin VPN is "
              "already running but did not take this launch's arguments (no answer in time); no "
              "second instance is started\n");
    EXPECT_FALSE(traced("setup"));
    EXPECT_FALSE(wait_for_line("loaded ", 0ms));
    ::close(listener);
    ::close(lock);
}

TEST_F(WindowTest, TheProgramShowsItsPageWithTheStoredSubscription) {
    // Three stored servers; the page refreshes them at start from a local server.
    const std::vector<std::string> names{flagged("DE", "Frankfurt"), flagged("NL", "Amsterdam"),
                                         "Tokyo"};
    test_support::HttpsServer server;
    server.server().Get("/sub", [&](const auto&, auto& res) {
        res.set_content(hysteria2_body(names), "text/plain");
    });
    server.start();
    store_subscription(server.url("/sub"), names, 2);
    const std::filesystem::path shot = BUILD_DIR / "window-page.png";
    std::filesystem::remove(shot);
    auto env = environment();
    env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
    env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
    Child child({program()}, env, dir_.path());

    // The page's start-up reads the subscription, asks for the status, which the stand-in
    // controller answers, and refreshes the servers while the tunnel is down.
    EXPECT_EQ(wait_for_line("call get_subscription"), "call get_subscription {}");
    const auto answer = wait_for_line("answer get_subscription");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("answer get_subscription ok ")) << *answer;
    EXPECT_NE(answer->find(R"("selectedServerId":"server-2")"), std::string::npos) << *answer;
    EXPECT_EQ(wait_for_line("answer vpn_status"),
              R"(answer vpn_status ok {"connected":false,"message":"Не подключено"})");
    const auto refreshed = wait_for_line("answer refresh_subscription");
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(refreshed->starts_with("answer refresh_subscription ok ")) << *refreshed;
    const std::vector<std::string> lines = trace();
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("call get_subscription {}"), at("call vpn_status {}"));
    EXPECT_LT(at("call vpn_status {}"), at("call refresh_subscription {}"));

    EXPECT_EQ(wait_for_line("snapshot"), "snapshot " + shot.string());
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
}

TEST_F(WindowTest, AddingASubscriptionLinkListsItsServers) {
    test_support::HttpsServer server;
    server.server().Get("/sub", [](const auto&, auto& res) {
        res.set_content(hysteria2_body({"Alpha", "Beta"}), "text/plain");
    });
    server.start();

    const std::filesystem::path shot = BUILD_DIR / "window-subscription-added.png";
    std::filesystem::remove(shot);
    auto env = environment();
    env["TOVRIN_TEST_PAGE_SCRIPT"] = page_script(
        "add_subscription.js", {{"__LINK__", json::to_text(json::Value(server.url("/sub")))}});
    env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
    env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
    Child child({program()}, env, dir_.path());

    const auto answer = wait_for_line("answer import_subscription");
    if (!answer) {
        for (const std::string& line : trace())
            std::cerr << "TRACE " << line << "\n";
        std::cerr << "STDERR " << stderr_text() << "\n";
    }
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("answer import_subscription ok ")) << *answer;
    const auto report = wait_for_report("servers ");
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("Alpha"), std::string::npos) << *report;
    EXPECT_NE(report->find("Beta"), std::string::npos) << *report;
    EXPECT_EQ(wait_for_line("snapshot"), "snapshot " + shot.string());

    const std::string stored =
        test_support::read_bytes(dir_ / "data/com.quelmora.vpn/subscription.json");
    EXPECT_NE(stored.find(server.url("/sub")), std::string::npos);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
}

TEST_F(WindowTest, ImportLinksFromTheLaunchAndFromALaterLaunchBecomeOneOffer) {
    const std::string first = "tovrinvpn://import?url=https%3A%2F%2Fexample.com%2Fsub";
    const std::string second = "tovrinvpn://import?url=https%3A%2F%2Fexample.org%2Fother";
    auto env = environment();
    env["TOVRIN_TEST_PAGE_SCRIPT"] = page_script("watch_offer.js", {{"__ACCEPT__", "false"}});
    Child running({program(), first}, env, dir_.path());

    // The offer made at set-up is on the page, with the site its link leads to.
    EXPECT_EQ(wait_for_report("offer "),
              "offer Добавить подписку в Tovrin VPN? | Сайт: example.com");

    // A later launch with another link raises the window and tells the page, which still shows
    // the first offer; a malformed link changes nothing and tells no one.
    EXPECT_EQ(
        launch_later({program(), "tovrinvpn://import?url=http%3A%2F%2Fexample.org%2F", second}), 0);
    ASSERT_TRUE(wait_for_line("second-instance 3"));
    const auto answers_after = [&] {
        std::vector<std::string> answers;
        bool after = false;
        for (const std::string& line : trace()) {
            after = after || line == "second-instance 3";
            if (after && line.starts_with("answer pending_import")) {
                answers.push_back(line);
            }
        }
        return answers;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answers_after().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::set<std::string> answers;
    for (const std::string& line : trace()) {
        if (line.starts_with("answer pending_import")) {
            answers.insert(line);
        }
    }
    ASSERT_EQ(answers.size(), 1u) << "the offer changed";
    EXPECT_NE(answers.begin()->find(R"(,"host":"example.com"})"), std::string::npos);
    const std::vector<std::string> lines = trace();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "emit subscription-import-offered"),
              2);  // set-up, then the valid link

    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(60s), 0);
}

TEST_F(WindowTest, AnImportLinkFromALaterLaunchIsOfferedWithinASecondAndReplacesTheSubscription) {
    const std::vector<std::string> stored{flagged("DE", "Frankfurt"), flagged("FI", "Helsinki"),
                                          flagged("JP", "Tokyo")};
    test_support::HttpsServer server;
    server.server().Get("/stored", [&](const auto&, auto& res) {
        res.set_content(hysteria2_body(stored), "text/plain");
    });
    server.server().Get("/offered", [](const auto&, auto& res) {
        res.set_content(hysteria2_body({"Alpha", "Beta"}), "text/plain");
    });
    server.start();
    store_subscription(server.url("/stored"), stored, 1);

    const std::filesystem::path shot = BUILD_DIR / "window.png";
    std::filesystem::remove(BUILD_DIR / "window-offer.png");
    auto env = environment();
    env["TOVRIN_TEST_PAGE_SCRIPT"] = page_script("watch_offer.js", {{"__ACCEPT__", "true"}});
    env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
    env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
    Child running({program()}, env, dir_.path());
    ASSERT_TRUE(wait_for_report("ready"));
    ASSERT_TRUE(wait_for_line("answer refresh_subscription ok"));

    const std::size_t reported_before = reports().size();
    EXPECT_EQ(launch_later({program(), import_link(server.url("/offered"))}), 0);
    const auto handed_over = std::chrono::steady_clock::now();
    const auto offer = wait_for_report("offer ", 10s);
    const auto took = std::chrono::steady_clock::now() - handed_over;
    ASSERT_TRUE(offer);
    EXPECT_EQ(*offer, "offer Заменить текущую подписку? | Сайт: localhost");
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    // Bringing the window forward tells the page, as a focus event.
    const std::vector<std::string> seen = reports();
    EXPECT_TRUE(std::count(seen.begin() + static_cast<std::ptrdiff_t>(reported_before), seen.end(),
                           "focus") > 0)
        << "the page heard of no focus";
    EXPECT_EQ(wait_for_line("snapshot"), "snapshot " + (BUILD_DIR / "window-offer.png").string());

    // Accepting downloads the offered link and replaces the stored subscription.
    const auto accepted = wait_for_report("accepted ");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, "accepted Подключение: Alpha | Beta");
    const std::string file =
        test_support::read_bytes(dir_ / "data/com.quelmora.vpn/subscription.json");
    EXPECT_NE(file.find(server.url("/offered")), std::string::npos);
    EXPECT_EQ(file.find("Helsinki"), std::string::npos);

    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(60s), 0);
}

// A subscribed user at the window's default size is offered a link whose host does not answer:
// the replace offer's buttons can be seen and pressed where they are, and the failure shows beside
// them, also in view.
TEST_F(WindowTest, AReplaceOfferAtTheDefaultSizeKeepsItsButtonsAndItsFailureInView) {
    const std::vector<std::string> stored{flagged("DE", "Frankfurt"), flagged("FI", "Helsinki"),
                                          flagged("JP", "Tokyo")};
    test_support::HttpsServer server;
    server.server().Get("/stored", [&](const auto&, auto& res) {
        res.set_content(hysteria2_body(stored), "text/plain");
    });
    server.start();
    store_subscription(server.url("/stored"), stored, 1);
    const auto dead_port = standins::net::free_loopback_port();
    ASSERT_TRUE(dead_port) << dead_port.error().message;
    const std::string offered = "https://localhost:" + std::to_string(*dead_port) + "/sub";

    const std::filesystem::path shot = BUILD_DIR / "window-replace-offer.png";
    auto env = environment();
    env["TOVRIN_TEST_PAGE_SCRIPT"] = page_script("replace_offer.js", {});
    env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
    env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
    Child running({program()}, env, dir_.path());
    EXPECT_EQ(wait_for_report("ready "), "ready 900x680");
    ASSERT_TRUE(wait_for_line("answer refresh_subscription ok"));

    EXPECT_EQ(launch_later({program(), import_link(offered)}), 0);
    EXPECT_EQ(wait_for_report("offer "),
              "offer Заменить текущую подписку? | Заменить подписку: in view | Отмена: in view");

    // The download of the offered link fails; the stored subscription stays.
    const auto refused = wait_for_line("answer accept_import");
    ASSERT_TRUE(refused);
    const std::string prefix = "answer accept_import error ";
    ASSERT_TRUE(refused->starts_with(prefix)) << *refused;
    const std::string failure = refused->substr(prefix.size());
    EXPECT_TRUE(failure.starts_with("Не удалось загрузить подписку")) << failure;
    EXPECT_EQ(wait_for_report("answered "),
              "answered Заменить подписку: in view | Отмена: in view | " + failure + ": in view");
    for (const char* picture : {"offer", "failed"}) {
        const std::filesystem::path file =
            BUILD_DIR / ("window-replace-offer-" + std::string(picture) + ".png");
        EXPECT_TRUE(wait_for_line("snapshot " + file.string())) << picture;
    }
    const std::string file =
        test_support::read_bytes(dir_ / "data/com.quelmora.vpn/subscription.json");
    EXPECT_NE(file.find(server.url("/stored")), std::string::npos);

    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(60s), 0);
}

// The page at the window's minimum size and at a large one, with what the back end can fill in
// now: the stored servers with their flags and a skipped profile, an offer, each section.
TEST_F(WindowTest, ThePageWithEveryPanelFilledAtTheSmallestAndALargeSize) {
    const std::vector<std::string> names{
        flagged("DE", "Frankfurt"), flagged("NL", "Amsterdam"), flagged("FI", "Helsinki"),
        flagged("US", "New York"),  flagged("GB", "London"),    flagged("FR", "Paris"),
        flagged("SE", "Stockholm"), flagged("JP", "Tokyo"),     flagged("PL", "Warsaw"),
        flagged("CH", "Zürich"),    "YouTube Albania",          "Резервный сервер"};
    test_support::HttpsServer server;
    server.server().Get("/sub", [&](const auto&, auto& res) {
        res.set_content(hysteria2_body(names, 2), "text/plain");
    });
    server.start();

    for (const auto& [width, height] : {std::pair{760, 650}, std::pair{1280, 800}}) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        SCOPED_TRACE(size);
        std::filesystem::remove(trace_path());
        store_subscription(server.url("/sub"), names, 3);
        const std::filesystem::path shot = BUILD_DIR / ("window-" + size + ".png");
        auto env = environment();
        env["TOVRIN_TEST_PAGE_SCRIPT"] = page_script(
            "fill_panels.js",
            {{"__WIDTH__", std::to_string(width)}, {"__HEIGHT__", std::to_string(height)}});
        env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
        env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
        env["TOVRIN_TEST_RESIZE"] = size;
        Child child({program(), import_link("https://provider.example/sub?token=abc")}, env,
                    dir_.path());

        const auto shown = wait_for_report("shown ");
        ASSERT_TRUE(shown);
        EXPECT_EQ(*shown, "shown " + size +
                              ": connection Подключение Не подключено | routing Ваши правила Не "
                              "подключено | subscription Ваша подписка Не подключено");
        for (const char* section : {"connection", "routing", "subscription"}) {
            const std::filesystem::path picture =
                BUILD_DIR / ("window-" + size + "-" + section + ".png");
            EXPECT_TRUE(wait_for_line("snapshot " + picture.string())) << section;
            EXPECT_GT(std::filesystem::file_size(picture), 10000u) << section;
        }
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(60s), 0);
    }
}

// The offer's texts as the window draws them at its default and at its smallest size, for a first
// subscription and for one that replaces the stored one (a longer text), read from pictures of the
// window (offer_edges.mjs says how): scrolled to either end or by hand halfway, no edge of their
// view cuts a line through its letters at full contrast (a line it cuts is faded out before the
// edge), and with the keyboard's focus on them their ring shows on all four sides.
TEST_F(WindowTest, TheOfferedTextsCutNoLineThroughItsLettersAtAnEdgeAndShowTheirRing) {
    const std::vector<std::string> stored{flagged("DE", "Frankfurt"), flagged("FI", "Helsinki")};
    test_support::HttpsServer server;
    server.server().Get("/stored", [&](const auto&, auto& res) {
        res.set_content(hysteria2_body(stored), "text/plain");
    });
    server.start();
    struct Case {
        int width;
        int height;
        bool replaces;  // a subscription is stored, which the offer replaces
    };
    for (const Case& row : std::vector<Case>{
             {900, 680, false}, {760, 650, false}, {900, 680, true}, {760, 650, true}}) {
        const std::string size = std::to_string(row.width) + "x" + std::to_string(row.height);
        const std::string name = size + (row.replaces ? "-replace" : "-first");
        SCOPED_TRACE(name);
        std::filesystem::remove(trace_path());
        std::filesystem::remove_all(dir_ / "data");
        if (row.replaces) {
            store_subscription(server.url("/stored"), stored, 1);
        }
        const std::filesystem::path pictures = BUILD_DIR / ("window-offer-edges-" + name);
        auto env = environment();
        env["TOVRIN_TEST_PAGE_SCRIPT"] = page_script(
            "offer_edges.js",
            {{"__WIDTH__", std::to_string(row.width)}, {"__HEIGHT__", std::to_string(row.height)}});
        env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
        env["TOVRIN_TEST_SNAPSHOT"] = pictures.string() + ".png";
        env["TOVRIN_TEST_RESIZE"] = size;
        Child child({program(), import_link("https://provider.example/sub?token=abc")}, env,
                    dir_.path());

        const auto edges = wait_for_report("edges ");
        ASSERT_TRUE(edges);
        const std::string report = edges->substr(std::strlen("edges "));
        const json::Value seen_offer = json::Value::parse(report);
        EXPECT_EQ(seen_offer.at("question").get<std::string>(),
                  row.replaces ? "Заменить текущую подписку?" : "Добавить подписку в Tovrin VPN?");
        // The texts scroll at this size: they have edges to check.
        EXPECT_GT(seen_offer.at("states").at("end").at("scrollTop").get<double>(), 0);
        for (const char* state : {"rest", "halfway", "end", "focused"}) {
            EXPECT_TRUE(wait_for_line("snapshot " + pictures.string() + "-" + state + ".png"))
                << state;
        }
        // Beside the pictures, for a look at what the test read.
        const std::filesystem::path read = pictures.string() + ".json";
        test_support::write_bytes(read, report);
        const std::filesystem::path seen = dir_ / ("edges-" + name);
        std::filesystem::create_directories(seen);
        Child check({TOVRIN_NODE, TOVRIN_OFFER_EDGES_SCRIPT, read.string(), pictures.string()}, {},
                    seen);
        EXPECT_EQ(check.wait(60s), 0) << test_support::read_bytes(seen / "stderr");
        EXPECT_EQ(test_support::read_bytes(seen / "stdout"),
                  "rest top: ok\nrest bottom: ok\nhalfway top: ok\nhalfway bottom: ok\nend top: "
                  "ok\nend bottom: ok\nfocused ring: ok\n");

        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(60s), 0);
    }
}

// One server of a subscription that the test serves, with the test VPN server the stand-in cores
// reach in its place.
struct LoopbackServer {
    std::string name;
    std::string link_query;  // share-link parameters after the "?"
    std::string credential;  // VLESS user id or Hysteria2 password
    bool hysteria2 = false;
    std::unique_ptr<standins::TestVpnServer> vpn;

    std::string share_link() const {
        return std::string(hysteria2 ? "hysteria2://" : "vless://") + percent_encode(credential) +
               "@127.0.0.1:" + std::to_string(vpn->port()) + (hysteria2 ? "/?" : "?") + link_query +
               "#" + percent_encode(name);
    }
};

std::unique_ptr<standins::TestVpnServer> start_vpn_server(const LoopbackServer& server) {
    standins::VpnAccounts accounts;
    if (server.hysteria2) {
        accounts.hysteria2_passwords.push_back(server.credential);
    } else {
        accounts.vless_users.push_back(*uuid::parse(server.credential));
    }
    auto started = standins::TestVpnServer::start(std::move(accounts));
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    return started ? std::move(*started) : nullptr;
}

// The process id a PID file of the runtime directory names, or nothing.
std::optional<std::uint32_t> pid_in(const std::filesystem::path& file) {
    auto text = platform::read_file(file);
    if (!text) {
        return std::nullopt;
    }
    return parse_u32_decimal(text::trim_white_space(*text));
}

// The status of GET `url` through the HTTP proxy at 127.0.0.1:`port`, or 0 when no answer came.
long status_through_proxy(std::uint16_t port, const std::string& url) {
    http::Settings settings;
    settings.https_only = false;
    settings.connect_timeout = 10s;
    settings.total_timeout = 20s;
    settings.proxy = http::Proxy{"http://127.0.0.1:" + std::to_string(port), "", ""};
    auto response = http::get(url, settings);
    return response ? response->status : 0;
}

// A user routes two applications through the VPN, connects through a server on XHTTP and
// disconnects; the choices are still there when the program starts again.
TEST_F(WindowTest, ConnectingTwoSelectedApplicationsCarriesTrafficAndTheChoicesSurviveARestart) {
    const std::string reality =
        "security=reality&sni=www.example.com&fp=chrome"
        "&pbk=k8mV0aM0wQ3dEJ1u2j3P4r5s6t7u8v9w0x1y2z3A4B8&sid=6ba85179";
    std::vector<LoopbackServer> servers;
    servers.push_back({flagged("NL", "Amsterdam"), "type=tcp&flow=xtls-rprx-vision&" + reality,
                       "1f4c2a9e-7b3d-4e8a-b6c1-0d9e8f7a6b54", false, nullptr});
    servers.push_back({flagged("FI", "Helsinki"), "type=xhttp&path=%2Fx&mode=auto&" + reality,
                       "3e7d9b1a-2c4f-4a6e-8d0b-5f1a3c7e9b26", false, nullptr});
    servers.push_back(
        {flagged("SE", "Stockholm"), "sni=localhost", "hysteria2 secret", true, nullptr});
    std::string body;
    for (LoopbackServer& server : servers) {
        server.vpn = start_vpn_server(server);
        ASSERT_TRUE(server.vpn);
        body += server.share_link() + "\n";
    }
    const LoopbackServer& chosen = servers[1];
    auto endpoint = standins::Generate204Server::start();
    ASSERT_TRUE(endpoint);
    test_support::HttpsServer provider;
    provider.server().Get("/sub",
                          [&](const auto&, auto& res) { res.set_content(body, "text/plain"); });
    provider.start();

    // The running applications the stand-in process list shows.
    const std::string executable = program();
    test_support::write_bytes(layout_->bin_dir() / "tasklist.fake.txt",
                              "\"chrome.exe\",\"4100\",\"Console\",\"1\",\"120,000 K\"\r\n"
                              "\"Telegram.exe\",\"4200\",\"Console\",\"1\",\"90,000 K\"\r\n"
                              "\"Telegram.exe\",\"4201\",\"Console\",\"1\",\"20,000 K\"\r\n"
                              "\"Obsidian.exe\",\"4300\",\"Console\",\"1\",\"80,000 K\"\r\n"
                              "\"svchost.exe\",\"800\",\"Services\",\"0\",\"9,000 K\"\r\n");

    const std::filesystem::path shot = BUILD_DIR / "window-connect.png";
    for (const char* state : {"picker", "routing", "connected", "disconnected", "restarted"}) {
        std::filesystem::remove(BUILD_DIR / ("window-connect-" + std::string(state) + ".png"));
    }
    const auto env_for = [&](const std::string& phase) {
        auto env = environment();
        env["TOVRIN_TEST_PAGE_SCRIPT"] =
            page_script("connect_selected.js", {{"__PHASE__", json::to_text(json::Value(phase))},
                                                {"__SERVER__", "\"Helsinki\""},
                                                {"__OTHER_APP__", "\"Obsidian\""}});
        env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
        env["TOVRIN_TEST_CHECK_URLS"] = (*endpoint)->url() + " " + (*endpoint)->url();
        env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
        return env;
    };
    const std::filesystem::path runtime = dir_ / "state/com.quelmora.vpn/runtime";
    const auto shot_taken = [&](const std::string& state) {
        const std::filesystem::path picture = BUILD_DIR / ("window-connect-" + state + ".png");
        EXPECT_TRUE(wait_for_line("snapshot " + picture.string(), 30s)) << state;
        EXPECT_TRUE(std::filesystem::exists(picture) &&
                    std::filesystem::file_size(picture) > 10000u)
            << state;
    };

    std::optional<std::uint32_t> controller;
    {
        Child running({executable, import_link(provider.url("/sub"))}, env_for("connect"),
                      dir_.path());

        // The picker's choice replaces the preselected Chrome and is stored at once.
        const auto chosen_apps = wait_for_report("chosen ");
        ASSERT_TRUE(chosen_apps);
        EXPECT_EQ(*chosen_apps, R"(chosen Выбранные через VPN: Telegram | Obsidian | stored )"
                                R"(selected ["Telegram.exe","Obsidian.exe"])");
        shot_taken("picker");
        shot_taken("routing");

        const auto connected = wait_for_report("connected ", 180s);
        ASSERT_TRUE(connected);
        EXPECT_EQ(*connected,
                  "connected Подключено [status-pill connected] | VPN включён | "
                  "Helsinki | VLESS XHTTP·Выбранные через VPN00:00:00");
        shot_taken("connected");
        EXPECT_TRUE(traced(R"(call start_vpn {"mode":"selected","selectedPaths":["Telegram.exe",)"
                           R"("Obsidian.exe"]})"));
        // The start-up check reached the endpoint through the new tunnel, so the status is clean.
        EXPECT_TRUE(traced(R"(answer start_vpn ok {"connected":true,"message":"Подключено"})"));

        // The tunnel configuration routes the two applications and the program itself.
        const json::Value config =
            json::Value::parse(test_support::read_bytes(runtime / "windows-vpn.json"));
        bool routed = false;
        for (const json::Value& rule : config.at("route").at("rules")) {
            if (rule.value("outbound", "") == "selected-app-vpn" && rule.contains("process_name")) {
                routed = true;
                EXPECT_EQ(rule.at("process_name"),
                          json::Value::parse(
                              R"(["Obsidian.exe","quelmoravpn-desktop.exe","Telegram.exe"])"));
            }
        }
        EXPECT_TRUE(routed) << config.dump();

        // The controller's cores run: the tunnel core and, for XHTTP, the bridge.
        const auto tunnel_core = pid_in(runtime / "windows-vpn.pid");
        const auto bridge_core = pid_in(runtime / "windows-xray-bridge.pid");
        ASSERT_TRUE(tunnel_core && bridge_core);
        EXPECT_TRUE(platform::is_process_alive(*tunnel_core));
        EXPECT_TRUE(platform::is_process_alive(*bridge_core));
        auto ready = platform::read_file(runtime / "windows-controller.ready");
        ASSERT_TRUE(ready);
        controller = parse_u32_decimal(text::trim_white_space(ready->substr(ready->find(' ') + 1)));
        ASSERT_TRUE(controller);

        // A request through the stand-in tunnel reaches the endpoint through the chosen
        // server's test VPN server, and through no other.
        const auto port = layout_->tunnel_proxy_port();
        ASSERT_TRUE(port);
        const std::size_t opened_before = chosen.vpn->tunnels_opened();
        EXPECT_EQ(status_through_proxy(*port, (*endpoint)->url()), 204);
        EXPECT_GT(chosen.vpn->tunnels_opened(), opened_before);
        EXPECT_EQ(servers[0].vpn->tunnels_opened(), 0u);
        EXPECT_EQ(servers[2].vpn->tunnels_opened(), 0u);

        // The browser hands over another link: the page asks to disconnect first.
        EXPECT_EQ(launch_later({executable, import_link(provider.url("/sub"))}), 0);
        EXPECT_EQ(wait_for_report("offer while connected"),
                  "offer while connected: Сначала отключите VPN. После этого можно подтвердить "
                  "добавление. | accept disabled");

        const auto disconnected = wait_for_report("disconnected ", 180s);
        ASSERT_TRUE(disconnected);
        EXPECT_EQ(*disconnected, "disconnected Не подключено [status-pill] | Готовы к подключению");
        shot_taken("disconnected");
        EXPECT_TRUE(traced(R"(answer stop_vpn ok {"connected":false,"message":"Не подключено"})"));
        // The stop answered once the cores had ended: their PID files, the adapter and the
        // tunnel's port are gone with them.
        EXPECT_FALSE(platform::is_process_alive(*tunnel_core));
        EXPECT_FALSE(platform::is_process_alive(*bridge_core));
        EXPECT_FALSE(std::filesystem::exists(runtime / "windows-vpn.pid"));
        EXPECT_FALSE(std::filesystem::exists(runtime / "windows-xray-bridge.pid"));
        EXPECT_FALSE(std::filesystem::exists(layout_->adapter_marker()));
        EXPECT_FALSE(layout_->tunnel_proxy_port());
        EXPECT_EQ(status_through_proxy(*port, (*endpoint)->url()), 0);
        EXPECT_TRUE(wait_for_report("done"));

        running.signal(SIGTERM);
        EXPECT_EQ(running.wait(60s), 0);
    }
    // The controller ends with the program that launched it.
    EXPECT_TRUE(
        test_support::eventually([&] { return !platform::is_process_alive(*controller); }, 30s));

    // Started again on the same folders, the page keeps the mode and the two applications.
    std::filesystem::remove(trace_path());
    Child again({executable}, env_for("restart"), dir_.path());
    EXPECT_EQ(wait_for_report("restarted "),
              R"(restarted Выбранные через VPN: Telegram | Obsidian | stored selected )"
              R"(["Telegram.exe","Obsidian.exe"])");
    shot_taken("restarted");
    EXPECT_FALSE(wait_for_line("call start_vpn", 0ms));
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(60s), 0);
}

// A user presses "Проверить все" with a subscription of five servers on loopback: four reach the
// local connectivity endpoint through their test VPN servers, one names a port where nothing
// answers. Every server is checked through a probe process of the program itself, each with its
// own core and credentials, and gets its true badge: a latency, or "Нет ответа" for the dead one.
TEST_F(WindowTest, CheckingEveryServerGivesEachItsTrueBadge) {
    const std::string reality =
        "security=reality&sni=www.example.com&fp=chrome"
        "&pbk=k8mV0aM0wQ3dEJ1u2j3P4r5s6t7u8v9w0x1y2z3A4B8&sid=6ba85179";
    std::vector<LoopbackServer> servers;
    servers.push_back({flagged("NL", "Amsterdam"), "type=tcp&flow=xtls-rprx-vision&" + reality,
                       "1f4c2a9e-7b3d-4e8a-b6c1-0d9e8f7a6b54", false, nullptr});
    servers.push_back({flagged("FI", "Helsinki"), "type=xhttp&path=%2Fx&mode=auto&" + reality,
                       "3e7d9b1a-2c4f-4a6e-8d0b-5f1a3c7e9b26", false, nullptr});
    servers.push_back(
        {flagged("SE", "Stockholm"), "sni=localhost", "hysteria2 secret", true, nullptr});
    servers.push_back(
        {flagged("DE", "Frankfurt"), "sni=localhost", "another secret", true, nullptr});
    std::string body;
    for (LoopbackServer& server : servers) {
        server.vpn = start_vpn_server(server);
        ASSERT_TRUE(server.vpn);
        body += server.share_link() + "\n";
    }
    // The dead server: a loopback port that nothing listens on.
    const auto dead_port = standins::net::free_loopback_port();
    ASSERT_TRUE(dead_port);
    body += "hysteria2://" + percent_encode("dead secret") +
            "@127.0.0.1:" + std::to_string(*dead_port) + "/?sni=localhost#" +
            percent_encode(flagged("PL", "Warsaw")) + "\n";

    auto endpoint = standins::Generate204Server::start();
    ASSERT_TRUE(endpoint);
    test_support::HttpsServer provider;
    provider.server().Get("/sub",
                          [&](const auto&, auto& res) { res.set_content(body, "text/plain"); });
    provider.start();

    const std::filesystem::path shot = BUILD_DIR / "window-checks.png";
    const std::filesystem::path picture = BUILD_DIR / "window-checks-checked.png";
    std::filesystem::remove(picture);
    auto env = environment();
    env["TOVRIN_TEST_PAGE_SCRIPT"] = page_script("check_all.js", {{"__COUNT__", "5"}});
    // Tall enough for the picture to show every row.
    env["TOVRIN_TEST_RESIZE"] = "1280x1000";
    env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
    env["TOVRIN_TEST_CHECK_URLS"] = (*endpoint)->url() + " " + (*endpoint)->url();
    env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
    Child child({program(), import_link(provider.url("/sub"))}, env, dir_.path());

    EXPECT_EQ(wait_for_report("before "),
              "before Проверить все | Доступность и задержка | Не проверено, Не проверено, "
              "Не проверено, Не проверено, Не проверено");
    const auto running = wait_for_report("running ");
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->starts_with("running Остановить проверку | Проверено ")) << *running;
    EXPECT_TRUE(running->ends_with(" из 5")) << *running;

    const auto checked = wait_for_report("checked ", 180s);
    ASSERT_TRUE(checked);
    std::vector<std::string> rows;
    for (std::size_t start = 0; start <= checked->size();) {
        const std::size_t stop = std::min(checked->find(" || ", start), checked->size());
        rows.push_back(checked->substr(start, stop - start));
        start = stop + 4;
    }
    ASSERT_EQ(rows.size(), 6u) << *checked;
    EXPECT_EQ(rows[0], "checked Проверить все | Доступность и задержка");
    const std::string reachable_hint =
        "HTTPS-запрос через этот сервер прошёл. Это задержка запроса, а не ICMP-пинг и не "
        "проверка скорости. Проверено в ";
    for (std::size_t i = 0; i < servers.size(); ++i) {
        SCOPED_TRACE(rows[i + 1]);
        const std::string name = servers[i].name.substr(servers[i].name.find(' ') + 1);
        int latency = 0;
        char unit[16] = {};
        const std::string head = name + ": ";
        ASSERT_TRUE(rows[i + 1].starts_with(head));
        ASSERT_EQ(std::sscanf(rows[i + 1].c_str() + head.size(), "%d %15s", &latency, unit), 2);
        EXPECT_GE(latency, 1);
        EXPECT_STREQ(unit, "мс");
        EXPECT_NE(rows[i + 1].find(" [node-badge reachable] " + reachable_hint), std::string::npos);
        // The check went through this server's own test VPN server, which took its credential.
        EXPECT_GT(servers[i].vpn->tunnels_opened(), 0u);
    }
    EXPECT_TRUE(rows[5].starts_with(
        "Warsaw: Нет ответа [node-badge no_response] Проверка через сервер не прошла. Причина "
        "может быть в сети, сервере или доступности проверочных сайтов. Проверено в "))
        << rows[5];
    EXPECT_TRUE(wait_for_line("snapshot " + picture.string(), 30s));
    EXPECT_TRUE(std::filesystem::exists(picture) && std::filesystem::file_size(picture) > 10000u);
    EXPECT_TRUE(traced("call check_nodes {}"));

    // No probe process or probe core outlives the run: nothing but the program itself runs from
    // the layout (probe processes are the program's copy there, their cores the layout's cores).
    const auto from_layout = [&] {
        std::string found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string id = entry.path().filename().string();
            if (!parse_u32_decimal(id) || id == std::to_string(child.id())) {
                continue;
            }
            auto command_line = platform::read_file(entry.path() / "cmdline");
            if (command_line && command_line->starts_with(layout_->root().string())) {
                found += id + " " + command_line->substr(0, command_line->find('\0')) + "\n";
            }
        }
        return found;
    };
    EXPECT_TRUE(test_support::eventually([&] { return from_layout().empty(); }, 10s))
        << from_layout();

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
}

// A user who is connected updates the program from the sidebar: the local update channel offers
// a newer version whose package is an installer signed with the channel's key; the user
// downloads it, watching its progress, and installs it. The tunnel goes down before the
// installer starts with the install mode as its argument, and the program ends with status 0.
TEST_F(WindowTest, AnUpdateDownloadedAndInstalledFromTheSidebarStopsTheTunnelAndEndsTheProgram) {
    LoopbackServer vpn_server{flagged("SE", "Stockholm"), "sni=localhost", "hysteria2 secret", true,
                              nullptr};
    vpn_server.vpn = start_vpn_server(vpn_server);
    ASSERT_TRUE(vpn_server.vpn);
    auto endpoint = standins::Generate204Server::start();
    ASSERT_TRUE(endpoint);

    const std::filesystem::path runtime = dir_ / "state/com.quelmora.vpn/runtime";
    const std::string executable = program();
    const std::filesystem::path marker = dir_ / "installer-ran";
    // The installer writes its arguments and what it finds of the tunnel; the rest of the
    // package, after its exit, fills it up to 3 MiB.
    std::string package =
        "#!/bin/sh\n"
        "{ echo \"arguments: $*\"\n"
        "  if [ -e '" +
        (runtime / "windows-vpn.pid").string() +
        "' ]; then echo 'tunnel: up'; else echo 'tunnel: down'; fi\n"
        "  if [ -e '" +
        layout_->adapter_marker().string() +
        "' ]; then echo 'adapter: there'; else echo 'adapter: gone'; fi\n"
        "} > '" +
        marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() +
        "'\nexit 0\n#";
    constexpr std::size_t PACKAGE_SIZE = 3u << 20;
    constexpr std::size_t HELD_BACK_FROM = 1u << 20;
    ASSERT_LT(package.size(), HELD_BACK_FROM);
    package.resize(PACKAGE_SIZE - 1, 'x');
    package += '\n';
    const test_support::TestSigner signer;

    // The channel: the manifest, and the package, whose bytes after the first mebibyte wait
    // until the test has seen the download's picture.
    std::atomic<bool> release_package{false};
    test_support::HttpsServer channel;
    channel.server().Get("/sub", [&](const auto&, auto& res) {
        res.set_content(vpn_server.share_link() + "\n", "text/plain");
    });
    channel.server().Get("/desktop/stable/latest.json", [&](const auto&, auto& res) {
        const json::Value manifest{
            {"version", "0.3.0"},
            {"notes", "Быстрее подключение."},
            {"pub_date", "2025-01-01T00:00:00Z"},
            {"platforms",
             {{"windows-x86_64",
               {{"url", channel.url("/setup.exe")}, {"signature", signer.signature(package)}}}}}};
        res.set_content(manifest.dump(), "application/json");
    });
    channel.server().Get("/setup.exe", [&](const auto&, auto& res) {
        res.set_content_provider(
            package.size(), "application/octet-stream",
            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= HELD_BACK_FROM &&
                    !test_support::eventually([&] { return release_package.load(); }, 120s)) {
                    return false;
                }
                std::size_t size = std::min<std::size_t>(length, 64u << 10);
                if (offset < HELD_BACK_FROM) {
                    size = std::min(size, HELD_BACK_FROM - offset);
                }
                sink.write(package.data() + offset, size);
                return true;
            });
    });
    channel.start();
    // However the test ends, the held-back bytes go out, so the channel can stop.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } release_on_exit{release_package};

    const std::filesystem::path shot = BUILD_DIR / "window-update.png";
    for (const char* state : {"available", "downloading", "ready", "confirm"}) {
        std::filesystem::remove(BUILD_DIR / ("window-update-" + std::string(state) + ".png"));
    }
    const auto shot_taken = [&](const std::string& state) {
        const std::filesystem::path picture = BUILD_DIR / ("window-update-" + state + ".png");
        const bool taken = wait_for_line("snapshot " + picture.string(), 30s).has_value();
        EXPECT_TRUE(taken) << state;
        EXPECT_TRUE(taken && std::filesystem::file_size(picture) > 10000u) << state;
        return taken;
    };
    std::filesystem::create_directories(dir_ / "tmp");
    auto env = environment();
    env["TOVRIN_TEST_PAGE_SCRIPT"] = page_script("install_update.js", {});
    env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
    env["TOVRIN_TEST_CHECK_URLS"] = (*endpoint)->url() + " " + (*endpoint)->url();
    env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
    env["TOVRIN_TEST_UPDATER_CONFIG"] = json::Value{
        {"endpoints", {channel.url("/desktop/stable/latest.json")}},
        {"pubkey", signer.pubkey()},
        {"windows",
         {{"installMode", "passive"}}}}.dump();
    env["TMPDIR"] = (dir_ / "tmp").string();
    Child running({executable, import_link(channel.url("/sub"))}, env, dir_.path());

    const auto connected = wait_for_report("connected ", 180s);
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, "connected Подключено");
    const auto tunnel_core = pid_in(runtime / "windows-vpn.pid");
    ASSERT_TRUE(tunnel_core);
    EXPECT_TRUE(platform::is_process_alive(*tunnel_core));
    auto ready_file = platform::read_file(runtime / "windows-controller.ready");
    ASSERT_TRUE(ready_file);
    const auto controller =
        parse_u32_decimal(text::trim_white_space(ready_file->substr(ready_file->find(' ') + 1)));
    ASSERT_TRUE(controller);

    // The check a few seconds after start finds the newer version: the dot, and the popover
    // opened by itself.
    EXPECT_EQ(wait_for_report("offered "),
              "offered Доступна версия 0.3.0 [Есть обновление] | Tovrin VPN 0.3.0 | Быстрее "
              "подключение.");
    shot_taken("available");

    // The download shows its progress while the channel holds the rest of the package back.
    EXPECT_EQ(
        wait_for_report("downloading "),
        "downloading Быстрее подключение. | Загружаем: 1.0 МБ из 3.0 МБ | bar 1048576/3145728 "
        "Загрузка обновления | Отменить загрузку, Позже");
    const bool downloading_shot = shot_taken("downloading");
    release_package = true;
    ASSERT_TRUE(downloading_shot);

    EXPECT_EQ(wait_for_report("ready "),
              "ready Быстрее подключение. | Пакет скачан, подпись проверена. Настройки и "
              "подписка сохранятся.");
    shot_taken("ready");
    EXPECT_EQ(wait_for_report("confirm "),
              "confirm Подтверждение установки | VPN будет отключён, а Tovrin VPN перезапустится. "
              "Продолжить?");
    shot_taken("confirm");

    // The install stops the tunnel, starts the installer and ends the program with status 0,
    // without an answer to the page.
    EXPECT_EQ(running.wait(120s), 0) << stderr_text();
    EXPECT_TRUE(traced("call install_update {}"));
    EXPECT_TRUE(traced("installer started"));
    EXPECT_FALSE(wait_for_line("answer install_update", 0ms));
    ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(marker); }, 30s));
    EXPECT_EQ(test_support::read_bytes(marker),
              "arguments: passive\ntunnel: down\nadapter: gone\n");
    EXPECT_FALSE(platform::is_process_alive(*tunnel_core));
    EXPECT_FALSE(std::filesystem::exists(runtime / "windows-vpn.pid"));
    EXPECT_NE(
        test_support::read_bytes(runtime / "health-events.jsonl").find("\"event\":\"stopped\""),
        std::string::npos);
    // The installer ran from a private directory of its own, holding the verified package.
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "tmp")) {
        made.push_back(entry.path());
    }
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(std::filesystem::status(made[0]).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(test_support::read_bytes(made[0] / "tovrin-vpn-setup.exe"), package);
    // The controller ends with the program that launched it.
    EXPECT_TRUE(
        test_support::eventually([&] { return !platform::is_process_alive(*controller); }, 30s));
}

}  // namespace
}  // namespace tovrin::app
