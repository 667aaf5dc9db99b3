// tovrin-demo-launcher [--grace=MILLISECONDS] PROGRAM [ARGUMENTS...]
//
// Runs PROGRAM and ends only when every process it started has ended too, so that scripts/demo
// can remove the demo's directory knowing that nothing still writes into it (the web view's
// helper processes outlive the program by a moment, and may leave its process group).
//
// It is a child subreaper (PR_SET_CHILD_SUBREAPER): whatever PROGRAM starts, and whatever those
// start, comes to it when its parent ends, however far it has gone from PROGRAM's process group
// or session. SIGTERM, SIGINT and SIGHUP are passed on to PROGRAM while it runs. Once PROGRAM has
// ended, the others get the grace period (default 10 s) to end by themselves; whatever still
// runs then is killed (SIGKILL), and a line on the error stream names it. The exit status is
// PROGRAM's (128 plus the signal's number when a signal ended it; 127 when it could not start).
//
// Linux only, as the demo is.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view GRACE_OPTION = "--grace=";

struct Entry {
    pid_t parent = 0;
    char state = '?';
    std::string name;
};

// Every process of the system with its parent and name, as /proc shows them now.
std::map<pid_t, Entry> processes() {
    std::map<pid_t, Entry> all;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return all;
    }
    while (const dirent* item = ::readdir(proc)) {
        pid_t pid = 0;
        const std::string_view name(item->d_name);
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr !=
                name.data() + name.size() ||
            pid <= 0) {
            continue;
        }
        std::ifstream file("/proc/" + std::string(name) + "/stat");
        std::string stat;
        std::getline(file, stat);
        // "pid (name) state parent ...": the name may hold anything, ")" included.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open ||
            close + 4 > stat.size()) {
            continue;
        }
        pid_t parent = 0;
        const char* start = stat.data() + close + 4;  // past ") S "
        std::from_chars(start, stat.data() + stat.size(), parent);
        all[pid] = Entry{parent, stat[close + 2], stat.substr(open + 1, close - open - 1)};
    }
    ::closedir(proc);
    return all;
}

// The processes below this one, by their parents, that still run (an ended one that waits to be
// collected is left out).
std::map<pid_t, std::string> descendants() {
    const auto all = processes();
    const pid_t self = ::getpid();
    std::map<pid_t, std::string> below;
    for (const auto& [pid, entry] : all) {
        if (entry.state == 'Z' || entry.state == 'X') {
            continue;
        }
        std::set<pid_t> seen{pid};
        for (pid_t parent = entry.parent; parent > 1;) {
            if (parent == self) {
                below[pid] = entry.name;
                break;
            }
            const auto up = all.find(parent);
            if (up == all.end() || !seen.insert(parent).second) {
                break;
            }
            parent = up->second.parent;
        }
    }
    return below;
}

int status_code(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::milliseconds grace = 10s;
    int first = 1;
    if (argc > first && std::string_view(argv[first]).starts_with(GRACE_OPTION)) {
        const std::string_view value = std::string_view(argv[first]).substr(GRACE_OPTION.size());
        long milliseconds = -1;
        const auto parsed =
            std::from_chars(value.data(), value.data() + value.size(), milliseconds);
        if (parsed.ptr != value.data() + value.size() || value.empty() || milliseconds < 0) {
            std::fprintf(stderr, "tovrin-demo-launcher: not a number of milliseconds: %s\n",
                         argv[first]);
            return 2;
        }
        grace = std::chrono::milliseconds(milliseconds);
        ++first;
    }
    if (argc <= first) {
        std::fprintf(stderr,
                     "usage: tovrin-demo-launcher [--grace=MILLISECONDS] PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::fprintf(stderr, "tovrin-demo-launcher: cannot become a subreaper: %s\n",
                     std::strerror(errno));
        return 1;
    }

    // Signals are taken one at a time below, never by a handler.
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        sigaddset(&taken, signal);
    }
    sigset_t before;
    sigprocmask(SIG_BLOCK, &taken, &before);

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

    bool program_running = true;
    int program_status = 0;
    Clock::time_point deadline{};
    std::set<pid_t> killed;
    std::vector<std::string> ended;
    for (;;) {
        // Collect whatever has ended, PROGRAM or any process that came to this one.
        bool none_left = false;
        for (;;) {
            int status = 0;
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid == program) {
                program_running = false;
                program_status = status_code(status);
                deadline = Clock::now() + grace;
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
            // Past the grace period: end what is left. Processes whose parent is killed come to
            // this one and are found on the next round.
            for (const auto& [pid, name] : descendants()) {
                if (::kill(pid, SIGKILL) == 0 && killed.insert(pid).second) {
                    ended.push_back(name + " (" + std::to_string(pid) + ")");
                }
            }
        }

        timespec wait{0, 100'000'000};
        siginfo_t info{};
        const int signal = ::sigtimedwait(&taken, &info, &wait);
        if (program_running && (signal == SIGTERM || signal == SIGINT || signal == SIGHUP)) {
            ::kill(program, signal);
        }
    }

    if (!ended.empty()) {
        std::string list;
        for (const std::string& name : ended) {
            list += (list.empty() ? "" : ", ") + name;
        }
        std::fprintf(stderr,
                     "run: the program had ended, but processes it started still ran %lld ms "
                     "later; they were killed: %s\n",
                     static_cast<long long>(grace.count()), list.c_str());
    }
    return program_status;
}
