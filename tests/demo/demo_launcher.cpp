// tovrin-demo-launcher [--grace=MS] [--started=FILE] [--if-orphaned-remove=DIR]... PROGRAM
// [ARGS...] tovrin-demo-launcher --end-strays=NAME=VALUE
//
// Runs PROGRAM and ends only when every process it started has ended too, so that scripts/demo
// can remove the demo's directory knowing that nothing still writes into it (the web view's
// helper processes outlive the program by a moment, and may leave its process group).
//
// It is a child subreaper (PR_SET_CHILD_SUBREAPER): whatever PROGRAM starts, and whatever those
// start, comes to it as its own child when its parent ends, however far it has gone from
// PROGRAM's process group or session. It only ever signals its own children: a child's id stays
// reserved for it until this process collects it, and it collects none between reading its
// children from /proc and signalling them (through pidfds, tests/support/process_ending.hpp). A
// process that is not below it is never touched, whatever id it has.
//
// It runs in a process group of its own, so that a terminal's Ctrl-C reaches the script that
// started it and not this group too: the script passes the stop on, once. The first SIGTERM,
// SIGINT or SIGHUP is passed on to PROGRAM while it runs. Once PROGRAM has ended, the others get
// the grace period (default 10 s) to end by themselves. A stop that comes while they have it (or
// a second one while PROGRAM still runs) ends the grace at once. Then each is asked with SIGTERM,
// and what still runs a second later is killed with SIGKILL, and so on for the processes that
// come to this one as those end; a line on the error stream names every process so ended.
//
// When the process that started it ends first (the script killed), it stops PROGRAM as if a stop
// had come, and once everything has ended it removes each --if-orphaned-remove directory, which
// nobody else is left to remove.
//
// --started=FILE is made (holding PROGRAM's id) as soon as PROGRAM has been started: a stop that
// came before leaves it unmade, and PROGRAM never runs. The exit status is PROGRAM's (128 plus
// the signal's number when a signal ended it; 127 when it could not start), or 128 plus the stop
// signal's number when a stop came before it started.
//
// With --end-strays it runs no program: it ends every process of the user's whose environment
// holds NAME=VALUE, as above (SIGTERM, then SIGKILL), each checked through a pidfd; scripts/demo
// runs it once the launcher has ended, so that a launcher that was killed leaves nothing of the
// program's running. It names what it ended, and returns once none is left.
//
// Linux only, as the demo is.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process_ending.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tovrin::test_support::end_processes;
using tovrin::test_support::join_labels;
using tovrin::test_support::ProcessEntry;

constexpr std::string_view GRACE_OPTION = "--grace=";
constexpr std::string_view STARTED_OPTION = "--started=";
constexpr std::string_view REMOVE_OPTION = "--if-orphaned-remove=";
constexpr std::string_view STRAYS_OPTION = "--end-strays=";
// How long a process asked with SIGTERM has before SIGKILL.
constexpr auto PATIENCE = 1000ms;

int status_code(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

bool is_stop(int signal) {
    return signal == SIGTERM || signal == SIGINT || signal == SIGHUP;
}

void write_started(const std::string& file, pid_t program) {
    std::FILE* out = std::fopen(file.c_str(), "wxe");
    if (out == nullptr || std::fprintf(out, "%d\n", program) < 0 || std::fclose(out) != 0) {
        std::fprintf(stderr, "tovrin-demo-launcher: cannot write %s: %s\n", file.c_str(),
                     std::strerror(errno));
    }
}

// Removes `dir` whole; a process that has just ended may have left a file a moment ago, so a few
// tries.
void remove_directory(const std::string& dir) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        if (!std::filesystem::exists(std::filesystem::symlink_status(dir, error))) {
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "tovrin-demo-launcher: cannot remove %s\n", dir.c_str());
}

int end_strays(std::string_view entry) {
    if (entry.find('=') == std::string_view::npos) {
        std::fprintf(stderr, "tovrin-demo-launcher: not NAME=VALUE: %.*s\n",
                     static_cast<int>(entry.size()), entry.data());
        return 2;
    }
    const pid_t self = ::getpid();
    const auto marked = [&](const ProcessEntry& process) {
        return process.pid != self && !process.ended() &&
               tovrin::test_support::environment_holds(process.pid, entry);
    };
    std::vector<std::string> ended;
    // Each round ends what carries the mark now; a process may start another as it is asked to
    // end, so rounds follow until one finds none (bounded, for a process that keeps starting).
    for (int round = 0; round < 20; ++round) {
        std::vector<ProcessEntry> found;
        for (ProcessEntry& process : tovrin::test_support::all_processes()) {
            if (marked(process)) {
                found.push_back(std::move(process));
            }
        }
        if (found.empty()) {
            break;
        }
        for (std::string& label : end_processes(found, PATIENCE, marked)) {
            ended.push_back(std::move(label));
        }
    }
    if (!ended.empty()) {
        std::fprintf(stderr,
                     "run: the launcher had gone while processes the program started still ran; "
                     "they were killed: %s\n",
                     join_labels(ended).c_str());
    }
    return 0;
}

struct Options {
    std::chrono::milliseconds grace = 10s;
    std::string started;
    std::vector<std::string> remove_if_orphaned;
};

bool parse_milliseconds(std::string_view value, std::chrono::milliseconds& out) {
    long milliseconds = -1;
    const auto parsed = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
    if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() || milliseconds < 0) {
        return false;
    }
    out = std::chrono::milliseconds(milliseconds);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken one at a time below, never by a handler; blocked before anything else,
    // so that a stop that comes while this starts waits for the loop.
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&taken, signal);
    }
    sigset_t before;
    sigprocmask(SIG_BLOCK, &taken, &before);

    if (argc == 2 && std::string_view(argv[1]).starts_with(STRAYS_OPTION)) {
        return end_strays(std::string_view(argv[1]).substr(STRAYS_OPTION.size()));
    }
    Options options;
    int first = 1;  // PROGRAM's index in argv
    for (; first < argc && std::string_view(argv[first]).starts_with("--"); ++first) {
        const std::string_view option = argv[first];
        if (option.starts_with(GRACE_OPTION)) {
            if (!parse_milliseconds(option.substr(GRACE_OPTION.size()), options.grace)) {
                std::fprintf(stderr, "tovrin-demo-launcher: not a number of milliseconds: %s\n",
                             argv[first]);
                return 2;
            }
        } else if (option.starts_with(STARTED_OPTION) && option.size() > STARTED_OPTION.size()) {
            options.started = option.substr(STARTED_OPTION.size());
        } else if (option.starts_with(REMOVE_OPTION) && option.size() > REMOVE_OPTION.size()) {
            options.remove_if_orphaned.emplace_back(option.substr(REMOVE_OPTION.size()));
        } else {
            std::fprintf(stderr, "tovrin-demo-launcher: unknown option %s\n", argv[first]);
            return 2;
        }
    }
    if (argc <= first) {
        std::fprintf(stderr,
                     "usage: tovrin-demo-launcher [--grace=MILLISECONDS] [--started=FILE] "
                     "[--if-orphaned-remove=DIR]... PROGRAM [ARGUMENTS...]\n"
                     "       tovrin-demo-launcher --end-strays=NAME=VALUE\n");
        return 2;
    }

    // The end of the process that started this one comes as SIGHUP; from then on getppid()
    // names another process.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGHUP);
    const auto orphaned = [parent] { return ::getppid() != parent; };
    const auto remove_if_orphaned = [&] {
        if (orphaned()) {
            for (const std::string& dir : options.remove_if_orphaned) {
                remove_directory(dir);
            }
        }
    };
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "tovrin-demo-launcher: cannot become a subreaper: %s\n",
                     std::strerror(errno));
        return 1;
    }
    (void)::setpgid(0, 0);

    // A stop that came before PROGRAM started: it does not start.
    sigset_t pending;
    sigpending(&pending);
    int early = orphaned() ? SIGHUP : 0;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (early == 0 && sigismember(&pending, signal)) {
            early = signal;
        }
    }
    if (early != 0) {
        remove_if_orphaned();
        return 128 + early;
    }

    const pid_t self = ::getpid();
    const pid_t program = ::fork();
    if (program < 0) {
        std::fprintf(stderr, "tovrin-demo-launcher: cannot start %s: %s\n", argv[first],
                     std::strerror(errno));
        return 127;
    }
    if (program == 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        ::execvp(argv[first], argv + first);
        std::fprintf(stderr, "tovrin-demo-launcher: cannot start %s: %s\n", argv[first],
                     std::strerror(errno));
        ::_exit(127);
    }
    if (!options.started.empty()) {
        write_started(options.started, program);
    }

    enum class Why { grace, stopped_again, parent_gone };
    bool program_running = true;
    int program_status = 0;
    Clock::time_point deadline{};
    bool stop_passed_on = false;
    bool ending = false;
    Why why = Why::grace;
    std::vector<std::string> ended;
    const auto end_now = [&](Why reason) {
        if (!ending) {
            ending = true;
            why = reason;
        }
    };
    const auto ours = [self](const ProcessEntry& process) { return process.parent == self; };
    for (;;) {
        // Collect whatever has ended, PROGRAM or any process that came to this one.
        bool none_left = false;
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid == program) {
                program_running = false;
                program_status = status_code(status);
                deadline = Clock::now() + options.grace;
            } else if (pid == 0) {
                break;
            } else if (pid < 0) {
                if (errno == EINTR) {
                    continue;
                }
                none_left = errno == ECHILD;
                break;
            }
        }
        if (none_left && !program_running) {
            break;
        }
        if (!program_running && Clock::now() >= deadline) {
            end_now(Why::grace);
        }
        if (ending) {
            // Nothing is collected between this list and its signals: each id is still the
            // child's. Those that end leave their own children to this one, for the next round.
            const auto children = tovrin::test_support::running_children(self);
            if (!children.empty()) {
                for (std::string& label : end_processes(children, PATIENCE, ours)) {
                    ended.push_back(std::move(label));
                }
                continue;
            }
        }

        timespec wait{0, 100'000'000};
        siginfo_t info{};
        const int signal = ::sigtimedwait(&taken, &info, &wait);
        if (!is_stop(signal)) {
            continue;
        }
        const bool parent_gone = orphaned();
        if (program_running && !stop_passed_on) {
            // The first stop: PROGRAM ends as after a closed window.
            stop_passed_on = true;
            ::kill(program, parent_gone ? SIGTERM : signal);
        } else {
            end_now(parent_gone ? Why::parent_gone : Why::stopped_again);
        }
    }

    if (!ended.empty()) {
        const std::string list = join_labels(ended);
        switch (why) {
            case Why::grace:
                std::fprintf(
                    stderr,
                    "run: the program had ended, but processes it started still ran %lld ms "
                    "later; they were killed: %s\n",
                    static_cast<long long>(options.grace.count()), list.c_str());
                break;
            case Why::stopped_again:
                std::fprintf(stderr,
                             "run: stopped again before the processes the program started had "
                             "ended; they were killed: %s\n",
                             list.c_str());
                break;
            case Why::parent_gone:
                std::fprintf(stderr,
                             "run: the demo script had gone; the processes the program started "
                             "were killed: %s\n",
                             list.c_str());
                break;
        }
    }
    remove_if_orphaned();
    return program_status;
}
