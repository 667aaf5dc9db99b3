#include "support/test_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process_ending.hpp"

namespace tovrin::test_support {

namespace {

using namespace std::chrono_literals;

constexpr const char* GUARD_VARIABLE = "TOVRIN_TEST_GUARD_FD";
constexpr auto PATIENCE = 1000ms;
// The messages of the test process to the guard; the guard answers each, the end with the
// labels of what it ended.
constexpr std::string_view TEST_STARTS = "start";
constexpr std::string_view TEST_ENDED = "end";
constexpr std::size_t MESSAGE_LIMIT = 16384;

using Identity = std::pair<pid_t, unsigned long long>;  // id and start

std::set<Identity> identities(const std::vector<ProcessEntry>& processes) {
    std::set<Identity> out;
    for (const ProcessEntry& process : processes) {
        out.emplace(process.pid, process.started);
    }
    return out;
}

// Ends this process's running children that are not in `kept` (and not `spared`), and those that
// come to it as they end, until none is left; the labels of what it ended.
std::vector<std::string> end_children(const std::set<Identity>& kept, pid_t spared,
                                      const std::function<void()>& collect) {
    const pid_t self = ::getpid();
    const auto ours = [self](const ProcessEntry& process) { return process.parent == self; };
    std::vector<std::string> labels;
    for (int round = 0; round < 20; ++round) {
        collect();
        std::vector<ProcessEntry> left;
        for (ProcessEntry& child : running_children(self)) {
            if (child.pid != spared && !kept.contains({child.pid, child.started})) {
                left.push_back(std::move(child));
            }
        }
        if (left.empty()) {
            break;
        }
        for (std::string& label : end_processes(left, PATIENCE, ours)) {
            labels.push_back(std::move(label));
        }
    }
    return labels;
}

bool skips_guard(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--gtest_internal_run_death_test") ||
            argument == "--gtest_list_tests") {
            return true;
        }
    }
    return false;
}

[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
    }
    std::fflush(nullptr);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The test process, for the guard's signal handler (0 until it runs).
std::atomic<pid_t> TESTS{0};

// The guard passes the ending signals on to the test process. A handler, not a signal taken from
// a queue: the executable may have started threads before its main ran (static objects), and a
// signal goes to whichever thread does not block it.
void pass_on(int signal) {
    const pid_t tests = TESTS.load();
    if (tests > 0) {
        ::kill(tests, signal);
    }
}

// The guard's side, once the test process runs: answers the test process's messages, collects
// every child that ends (looking every 100 ms, for the same reason), and ends with the test
// process.
[[noreturn]] void guard(pid_t tests, int channel) {
    const int tests_fd = static_cast<int>(::syscall(SYS_pidfd_open, tests, 0));
    std::optional<int> tests_status;
    const auto collect = [&] {
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                if (pid < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            if (pid == tests) {
                tests_status = status;
            }
        }
    };
    std::set<Identity> kept;
    while (!tests_status) {
        pollfd fds[2] = {{tests_fd, POLLIN, 0}, {channel, POLLIN, 0}};
        const int ready = ::poll(fds, 2, 100);
        collect();
        if (ready <= 0 || fds[1].revents == 0) {
            continue;
        }
        char message[64];
        const ssize_t n = ::recv(channel, message, sizeof message, 0);
        if (n <= 0) {
            ::close(channel);  // the test process is ending
            channel = -1;      // poll leaves a negative descriptor out
            continue;
        }
        const std::string_view said(message, static_cast<std::size_t>(n));
        std::string answer;
        if (said == TEST_STARTS) {
            kept = identities(running_children(::getpid()));
        } else if (said == TEST_ENDED) {
            answer = join_labels(end_children(kept, tests, collect));
        }
        answer.resize(std::min(answer.size(), MESSAGE_LIMIT));
        (void)::send(channel, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    const auto left = end_children({}, 0, collect);
    if (!left.empty()) {
        std::fprintf(stderr,
                     "test guard: processes below the tests still ran when they ended; they were "
                     "killed: %s\n",
                     join_labels(left).c_str());
    }
    end_as(*tests_status);
}

// The test process's line to the guard, or -1 without a guard.
int guard_channel() {
    static const int channel = [] {
        const char* value = std::getenv(GUARD_VARIABLE);
        int fd = -1;
        if (value != nullptr) {
            const std::string_view text(value);
            if (std::from_chars(text.data(), text.data() + text.size(), fd).ptr !=
                    text.data() + text.size() ||
                ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
                fd = -1;
            }
        }
        ::unsetenv(GUARD_VARIABLE);
        return fd;
    }();
    return channel;
}

// Asks the guard and gives its answer ("" when there is no guard or it does not answer).
std::string ask_guard(std::string_view message) {
    const int channel = guard_channel();
    if (channel < 0 || ::send(channel, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
        return "";
    }
    std::string answer(MESSAGE_LIMIT, '\0');
    ssize_t n = -1;
    do {
        n = ::recv(channel, answer.data(), answer.size(), 0);
    } while (n < 0 && errno == EINTR);
    answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return answer;
}

class EndWhatTheTestLeaves final : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo&) override {
        before_ = identities(running_children(::getpid()));
        (void)ask_guard(TEST_STARTS);
    }

    void OnTestEnd(const testing::TestInfo& test) override {
        // Another thread may collect a child at any moment (a dropped Process's reaper): each is
        // checked through its pidfd, and only a child of this process's is signalled.
        const pid_t self = ::getpid();
        std::vector<ProcessEntry> left;
        for (ProcessEntry& child : running_children(self)) {
            if (!before_.contains({child.pid, child.started})) {
                left.push_back(std::move(child));
            }
        }
        std::string labels =
            join_labels(end_processes(left, PATIENCE, [self](const ProcessEntry& process) {
                return process.parent == self;
            }));
        // The children of those that ended have gone to the guard by now.
        const std::string guards = ask_guard(TEST_ENDED);
        labels += (labels.empty() || guards.empty() ? "" : ", ") + guards;
        if (!labels.empty()) {
            std::fprintf(stderr,
                         "[ LEFTOVER ] %s.%s left processes running; they were killed: %s\n",
                         test.test_suite_name(), test.name(), labels.c_str());
        }
    }

  private:
    std::set<Identity> before_;
};

}  // namespace

std::optional<int> run_test_guard(int argc, char** argv) {
    if (std::getenv(GUARD_VARIABLE) != nullptr || skips_guard(argc, argv)) {
        return std::nullopt;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0 ||
        ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "test guard: cannot start (%s); the tests run without it\n",
                     std::strerror(errno));
        return std::nullopt;
    }
    // Held back until the test process is there to take them; the test process starts with
    // none held (an exec leaves no handler).
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        sigaddset(&taken, signal);
        struct sigaction action {};
        action.sa_handler = pass_on;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t before;
    sigprocmask(SIG_BLOCK, &taken, &before);
    // Everything the test process is started with is made before the fork: the child of a
    // process that may have threads (a sanitizer's) only makes calls that are safe there.
    ::fcntl(ends[1], F_SETFD, 0);
    const std::string channel = std::string(GUARD_VARIABLE) + "=" + std::to_string(ends[1]);
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.push_back(*entry);
    }
    environment.push_back(const_cast<char*>(channel.c_str()));
    environment.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t tests = ::fork();
    if (tests == 0) {
        // The test process: a fresh start of this executable (no state of this one's, threads of
        // a sanitizer's runtime included), which ends if the guard is killed.
        sigprocmask(SIG_SETMASK, &before, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::execve("/proc/self/exe", argv, environment.data());
        static constexpr char FAILED[] = "test guard: cannot start the tests\n";
        (void)!::write(2, FAILED, sizeof FAILED - 1);
        ::_exit(127);
    }
    ::close(ends[1]);
    if (tests < 0) {
        std::fprintf(stderr, "test guard: cannot start the tests: %s\n", std::strerror(errno));
        return 1;
    }
    TESTS.store(tests);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    guard(tests, ends[0]);
}

void end_what_each_test_leaves() {
    // Taken now, before anything starts a process: none inherits the line or its variable.
    (void)guard_channel();
    testing::UnitTest::GetInstance()->listeners().Append(new EndWhatTheTestLeaves);
}

}  // namespace tovrin::test_support
