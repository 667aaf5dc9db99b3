#pragma once

// Ending processes that are known to be one's own, and only those (Linux).
//
// A process id alone says nothing once the process has ended: the system gives the id to the
// next process that starts. So a process is named here by its id together with the moment it
// started (from /proc), and it is signalled only through a pidfd taken while /proc still shows
// that same process: once the pidfd is open it stays bound to that process, ended or not, and a
// signal sent through it can never reach a later process that took the id.
//
// Used by the demo's launcher (tests/demo/demo_launcher.cpp) and by the main of every test
// executable (test_main.cpp), without GoogleTest.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::test_support {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t session = 0;
    char state = '?';                // as /proc shows it: 'Z' has ended and waits to be collected
    unsigned long long started = 0;  // clock ticks after boot; with `pid`, names one process
    std::string name;                // the kernel's short name (15 bytes at most)

    bool ended() const { return state == 'Z' || state == 'X'; }
    // "name (pid)"
    std::string label() const;
};

// What /proc says of one process now; nothing when there is no process with that id.
std::optional<ProcessEntry> read_process(pid_t pid);

// Every process /proc shows now.
std::vector<ProcessEntry> all_processes();

// The processes whose parent is `parent` and that still run. A child's id stays its own until
// its parent collects it, so for the calling process's own children (when no other thread of it
// collects children) the list stays true until the caller collects one.
std::vector<ProcessEntry> running_children(pid_t parent);

// Whether the environment the process was started with holds `entry` ("NAME=value") exactly.
// False for a process whose environment cannot be read (another user's, or one that has ended).
bool environment_holds(pid_t pid, std::string_view entry);

// Ends each of `processes`: takes a pidfd for it, checks that /proc still shows the same process
// (same start) and that `still_ours` holds for what it shows, and asks it with SIGTERM; whatever
// has not ended `patience` later gets SIGKILL. Returns once all of them have ended (at most
// `patience` plus 10 s), with the label of each process it signalled, in the order given. A
// process that has ended already, or whose id now names another process, is left alone.
std::vector<std::string> end_processes(
    const std::vector<ProcessEntry>& processes, std::chrono::milliseconds patience,
    const std::function<bool(const ProcessEntry&)>& still_ours = nullptr);

// "a (1), b (2)"
std::string join_labels(const std::vector<std::string>& labels);

}  // namespace tovrin::test_support
