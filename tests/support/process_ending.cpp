/*
 * Reads processes from /proc and ends chosen ones through pidfds. read_process turns one stat line
 * into a ProcessEntry, all_processes runs it over every numeric /proc entry, and running_children
 * filters that list by parent. end_processes opens a pidfd before it re-reads /proc, so the start
 * it compares belongs to the process the pidfd holds. It then sends SIGTERM, waits with
 * wait_for_ends, sends SIGKILL to whatever is still running and waits again.
 */
#include "support/process_ending.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace tovrin::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// glibc 2.36's <sys/pidfd.h> declares these without C linkage, so the system calls themselves.
int open_pidfd(pid_t pid) {
    // A negative result, such as for an id with no process, makes end_processes skip that entry.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int fd, int signal) {
    // With no siginfo, the signal arrives as if sent by kill; 0 means it was sent.
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0));
}

// The whole of a small /proc file, or nothing.
std::optional<std::string> read_small_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes means end of file and gives what was read; a read error other than EINTR
        // drops everything read so far.
        if (n <= 0) {
            ::close(fd);
            if (n < 0) {
                return std::nullopt;
            }
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) {  // an environment is far smaller
            ::close(fd);
            return std::nullopt;
        }
    }
}

template <class Number>
bool parse_number(std::string_view text, Number& value) {
    // The whole text must be a number: "12" parses, while "12x", "" and a value out of Number's
    // range fail.
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size();
}

// Waits until each pidfd is readable (its process has ended) or `deadline` passes; marks the
// ended ones.
void wait_for_ends(const std::vector<int>& fds, std::vector<bool>& ended,
                   Clock::time_point deadline) {
    for (;;) {
        // Each round polls only the pidfds not yet marked: an ended process's pidfd stays readable
        // and would make poll return at once on every round.
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!ended[i]) {
                waiting.push_back(pollfd{fds[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The time left is cut to whole milliseconds, so with under 1 ms left, or nothing left to
        // wait for, the wait ends.
        if (waiting.empty() || left.count() <= 0) {
            return;
        }
        const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        // A signal that cuts the poll short only starts another round, with the time recomputed;
        // any other failure leaves the rest unmarked.
        if (ready < 0 && errno != EINTR) {
            return;
        }
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            // Any event marks the process as ended, whether POLLIN, POLLHUP or POLLERR.
            if (waiting[k].revents != 0) {
                ended[which[k]] = true;
            }
        }
    }
}

}  // namespace

std::string ProcessEntry::label() const {
    return name + " (" + std::to_string(pid) + ")";
}

std::optional<ProcessEntry> read_process(pid_t pid) {
    const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
        return std::nullopt;
    }
    // "pid (name) state parent …": the name may hold anything, ")" and blanks included, so the
    // fields are counted from its last ")". The start is field 22 of the line.
    const auto open = stat->find('(');
    const auto close = stat->rfind(')');
    // Rejects a line with no parentheses, or one with nothing after the last ")" and its blank.
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 2 >= stat->size()) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    // In "7 (a) b) S 1 7 7 …", the last ")" follows b, so the name is "a) b" and rest begins at
    // "S".
    const std::string_view rest = std::string_view(*stat).substr(close + 2);
    for (std::size_t at = 0; at < rest.size();) {
        const std::size_t end = std::min(rest.find(' ', at), rest.size());
        fields.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    // fields[0] is field 3 (the state), so field n is fields[n - 3]: the parent is field 4, the
    // session field 6.
    ProcessEntry entry;
    entry.pid = pid;
    entry.name = stat->substr(open + 1, close - open - 1);
    // Twenty fields reach field 22. The state must be one character, and parent, session and start
    // must parse whole, or the process is dropped.
    if (fields.size() < 20 || fields[0].size() != 1 || !parse_number(fields[1], entry.parent) ||
        !parse_number(fields[3], entry.session) || !parse_number(fields[19], entry.started)) {
        return std::nullopt;
    }
    entry.state = fields[0][0];
    return entry;
}

std::vector<ProcessEntry> all_processes() {
    std::vector<ProcessEntry> all;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return all;
    }
    while (const dirent* item = ::readdir(proc)) {
        pid_t pid = 0;
        // Only all-digit names are processes: "self" fails to parse, and a process that is gone
        // before its stat is read is skipped.
        if (!parse_number(std::string_view(item->d_name), pid) || pid <= 0) {
            continue;
        }
        if (auto entry = read_process(pid)) {
            all.push_back(std::move(*entry));
        }
    }
    ::closedir(proc);
    return all;
}

std::vector<ProcessEntry> running_children(pid_t parent) {
    std::vector<ProcessEntry> children;
    for (ProcessEntry& entry : all_processes()) {
        // Zombie ('Z') and dead ('X') children are left out, though their parent still matches.
        if (entry.parent == parent && !entry.ended()) {
            children.push_back(std::move(entry));
        }
    }
    return children;
}

bool environment_holds(pid_t pid, std::string_view entry) {
    const auto environment = read_small_file("/proc/" + std::to_string(pid) + "/environ");
    if (!environment) {
        return false;
    }
    for (std::size_t at = 0; at < environment->size();) {
        // Entries are separated by NUL; the last one counts even without a closing NUL.
        const std::size_t end = std::min(environment->find('\0', at), environment->size());
        if (std::string_view(*environment).substr(at, end - at) == entry) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

std::vector<std::string> end_processes(const std::vector<ProcessEntry>& processes,
                                       std::chrono::milliseconds patience,
                                       const std::function<bool(const ProcessEntry&)>& still_ours) {
    std::vector<int> fds;
    std::vector<std::string> labels;
    for (const ProcessEntry& listed : processes) {
        // The pidfd is taken before /proc is re-read: if /proc were read first, the id could pass
        // to a new process between the read and the open.
        const int fd = open_pidfd(listed.pid);
        if (fd < 0) {
            continue;  // ended and collected
        }
        // The pidfd is bound to whatever process had the id when it was taken: it is the listed
        // one only if /proc, read now, shows the same start.
        const auto now = read_process(listed.pid);
        if (!now || now->started != listed.started || now->ended() ||
            (still_ours && !still_ours(*now)) || signal_pidfd(fd, SIGTERM) != 0) {
            ::close(fd);
            continue;
        }
        fds.push_back(fd);
        labels.push_back(now->label());
    }
    std::vector<bool> ended(fds.size(), false);
    // Both waits share the same marks, so SIGKILL goes only to processes the first wait did not
    // see end.
    wait_for_ends(fds, ended, Clock::now() + patience);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!ended[i]) {
            (void)signal_pidfd(fds[i], SIGKILL);
        }
    }
    wait_for_ends(fds, ended, Clock::now() + std::chrono::seconds(10));
    for (const int fd : fds) {
        ::close(fd);
    }
    return labels;
}

std::string join_labels(const std::vector<std::string>& labels) {
    std::string text;
    for (const std::string& label : labels) {
        // The first label goes in bare and each later one after ", "; no labels give "".
        text += (text.empty() ? "" : ", ") + label;
    }
    return text;
}

}  // namespace tovrin::test_support
