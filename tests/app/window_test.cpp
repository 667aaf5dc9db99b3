// The desktop program as a user meets it, in a real window on a virtual display of its own
// (Xvfb). Each test starts the program as a child process with its own folders, follows it
// through its test trace and ends it with SIGTERM, the path of closing the window.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_layout.hpp"

extern char** environ;

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;

const std::string PRODUCT = TOVRIN_PRODUCT_EXE;
const std::string TEST_APP = TOVRIN_WINDOW_TEST_APP;
const std::filesystem::path BUILD_DIR = TOVRIN_WINDOW_TEST_OUTPUT_DIR;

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
            environment.push_back(name + "=" + value);
        }
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<char*> envp;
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
        const std::string text = test_support::read_bytes(trace_path());
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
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

    static VirtualDisplay* display_;
    test_support::TempDir dir_;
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
    Child child({PRODUCT}, env, dir_.path());

    EXPECT_TRUE(wait_for_line("loaded tovrin://localhost/index.html"));
    EXPECT_EQ(wait_for_line("window main"), "window main 900x680 title Tovrin VPN");
    EXPECT_EQ(wait_for_line("resized"), "resized 760x650");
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
    EXPECT_EQ(lifecycle, (std::vector<std::string>{
                             "setup", "import-link tovrinvpn://import?url=first-launch-only",
                             "loaded tovrin://localhost/index.html", "setup",
                             "loaded tovrin://localhost/index.html"}));
    // The same process: the test's child handle still ends it.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
}

TEST_F(WindowTest, ALaterLaunchHandsItsArgumentsToTheRunningInstanceAndEndsWithZero) {
    Child running({PRODUCT}, environment(), dir_.path());
    ASSERT_TRUE(wait_for_line("loaded "));

    // Later launches need no display: they end before any window exists.
    auto later_env = environment(false);
    later_env["TOVRIN_TEST_TRACE"] = (dir_ / "later-trace").string();
    std::filesystem::create_directories(dir_ / "later");
    const std::string link = "tovrinvpn://import?url=https%3A%2F%2Fexample.com%2Fsub";
    {
        Child later({PRODUCT, link, "a b", "", std::string("\xff", 1), "last"}, later_env,
                    dir_ / "later");
        EXPECT_EQ(later.wait(60s), 0);
    }
    EXPECT_EQ(test_support::read_bytes(dir_ / "later-trace"),
              "handed over to the running instance\n");
    ASSERT_TRUE(wait_for_line("import-link last"));
    {
        Child later({PRODUCT}, later_env, dir_ / "later");
        EXPECT_EQ(later.wait(60s), 0);
    }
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
    Child next({PRODUCT}, environment(), dir_.path());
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

TEST_F(WindowTest, TheProgramShowsItsPageWithTheStoredSubscription) {
    // Three stored servers, as the subscription file keeps them.
    std::filesystem::create_directories(dir_ / "data/com.quelmora.vpn");
    test_support::write_bytes(
        dir_ / "data/com.quelmora.vpn/subscription.json",
        R"({"version":1,"subscription_url":"https://provider.test/sub","skipped_servers":0,)"
        R"("selected_server_id":"server-2","servers":[)"
        R"({"id":"server-1","name":"\ud83c\udde9\ud83c\uddea Frankfurt","protocol":"VLESS Reality",)"
        R"("outbound":{"type":"vless"}},)"
        R"({"id":"server-2","name":"\ud83c\uddf3\ud83c\uddf1 Amsterdam","protocol":"VLESS XHTTP",)"
        R"("outbound":{"type":"vless"}},)"
        R"({"id":"server-3","name":"Tokyo","protocol":"Hysteria2","outbound":{"type":"hysteria2"}}]})");
    const std::filesystem::path shot = BUILD_DIR / "window-page.png";
    std::filesystem::remove(shot);
    auto env = environment();
    env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
    Child child({PRODUCT}, env, dir_.path());

    // The page's start-up reads the subscription, then asks for the status.
    EXPECT_EQ(wait_for_line("call get_subscription"), "call get_subscription {}");
    const auto answer = wait_for_line("answer get_subscription");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("answer get_subscription ok ")) << *answer;
    EXPECT_NE(answer->find(R"("selectedServerId":"server-2")"), std::string::npos) << *answer;
    EXPECT_EQ(wait_for_line("call vpn_status"), "call vpn_status {}");
    const std::vector<std::string> lines = trace();
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    EXPECT_LT(at("call get_subscription {}"), at("call vpn_status {}"));

    EXPECT_EQ(wait_for_line("snapshot"), "snapshot " + shot.string());
    EXPECT_GT(std::filesystem::file_size(shot), 10000u);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0);
}

TEST_F(WindowTest, AddingASubscriptionLinkListsItsServers) {
    test_support::HttpsServer server;
    server.server().Get("/sub", [](const auto&, auto& res) {
        res.set_content(
            "hysteria2://secret@a.example:443/?sni=cdn.example#Alpha\n"
            "hysteria2://secret@b.example:8443/?sni=cdn.example#Beta\n",
            "text/plain");
    });
    server.start();

    // The program runs from the resource directory of a Windows-like layout, so that its status
    // queries find the stand-in controller and see the tunnel down.
    test_support::WindowsLayout layout;
    const std::filesystem::path program = layout.resource_dir() / "quelmoravpn-desktop.exe";
    std::filesystem::copy_file(PRODUCT, program);

    std::string script =
        test_support::read_bytes(TOVRIN_FIXTURES_DIR "/page_scripts/add_subscription.js");
    const std::string link = json::to_text(json::Value(server.url("/sub")));
    script.replace(script.find("__LINK__"), 8, link);
    test_support::write_bytes(dir_ / "add_subscription.js", script);

    const std::filesystem::path shot = BUILD_DIR / "window-subscription-added.png";
    std::filesystem::remove(shot);
    auto env = environment();
    env["TOVRIN_TEST_PAGE_SCRIPT"] = (dir_ / "add_subscription.js").string();
    env["TOVRIN_TEST_CA_FILE"] = test_support::TestAuthority::get().ca_file().string();
    env["TOVRIN_TEST_SNAPSHOT"] = shot.string();
    Child child({program.string()}, env, dir_.path());

    const auto answer = wait_for_line("answer import_subscription");
    if (!answer) {
        for (const std::string& line : trace())
            std::cerr << "TRACE " << line << "\n";
        std::cerr << "STDERR " << test_support::read_bytes(dir_ / "stderr") << "\n";
    }
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("answer import_subscription ok ")) << *answer;
    const auto report = wait_for_line("call event/emit {\"event\":\"test-report\"");
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("servers "), std::string::npos) << *report;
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
    env["TOVRIN_TEST_PAGE_SCRIPT"] = TOVRIN_FIXTURES_DIR "/page_scripts/watch_offers.js";
    Child running({PRODUCT, first}, env, dir_.path());

    // The offer made at set-up is there when the page first asks.
    const auto offered = wait_for_line("answer pending_import");
    ASSERT_TRUE(offered);
    ASSERT_TRUE(offered->starts_with("answer pending_import ok {\"id\":\"")) << *offered;
    ASSERT_TRUE(wait_for_line("call event/emit {\"event\":\"test-listening\""));

    // A later launch with another link raises the window and tells the page, which finds the
    // first offer still pending; a malformed link changes nothing and tells no one.
    auto later_env = environment(false);
    later_env["TOVRIN_TEST_TRACE"] = (dir_ / "later-trace").string();
    std::filesystem::create_directories(dir_ / "later");
    {
        Child later({PRODUCT, "tovrinvpn://import?url=http%3A%2F%2Fexample.org%2F", second},
                    later_env, dir_ / "later");
        EXPECT_EQ(later.wait(60s), 0);
    }
    const auto count = [&](const std::string& prefix) {
        const std::vector<std::string> lines = trace();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.starts_with(prefix); });
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count("answer pending_import") < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> answers;
    for (const std::string& line : trace()) {
        if (line.starts_with("answer pending_import"))
            answers.push_back(line);
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(count("emit subscription-import-offered"), 2);  // set-up, then the valid link

    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(60s), 0);
}

}  // namespace
}  // namespace tovrin::app
