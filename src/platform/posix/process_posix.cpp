/*
 * Starts and supervises child processes on Linux, alongside small pipe, environment and /proc
 * helpers. Process::spawn makes a close-on-exec pipe for each stream set to Stdio::pipe and starts
 * the program. It uses posix_spawn or, when the child must end with its parent, a hand-made fork
 * and exec, then opens a pidfd and keeps only the parent's pipe ends. Every later wait and signal
 * goes through that pidfd, and the first exit code collected is cached so later calls return it
 * without waiting. A Process dropped before its exit is known hands its pidfd to a detached thread
 * that collects it.
 */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares the process-descriptor calls without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/numbers.hpp"
#include "platform/platform.hpp"

// POSIX asks the program to declare it; glibc declares it as well when _GNU_SOURCE is set.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace tovrin::platform {

namespace {

// Closes the descriptor and sets it to -1, so a second call, such as a destructor after
// close_input, does nothing.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(std::exchange(fd, -1));
    }
}

// Same format as os_error_text.
std::string errno_text(int error) {
    return os_error_text(static_cast<std::uint32_t>(error));
}

// The ends of one pipe, both close-on-exec.
struct Pipe {
    // -1 means not open. An end handed to a Process is set to -1 first, so the destructor closes
    // only the ends still held.
    int read = -1;
    int write = -1;
    ~Pipe() {
        close_fd(read);
        close_fd(write);
    }
};

// Collects a process that nobody waits for, once it ends.
void reap_in_background(int process_fd) {
    // The lambda owns process_fd: it waits on it with waitid(P_PIDFD) and then closes it.
    const auto started = start_detached_thread([process_fd] {
        set_current_thread_name("tovrin-reaper");
        siginfo_t info{};
        // The wait is retried only on EINTR; after any other failure the descriptor is still
        // closed.
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_fd), &info,
                        WEXITED) != 0 &&
               errno == EINTR) {
        }
        ::close(process_fd);
    });
    if (!started) {
        ::close(process_fd);  // with no thread to wait, the system collects it when we end
    }
}

// Starts `argv` with the standard descriptors `stdio` (each already open) so that the kernel
// ends it (SIGKILL) once the thread of this process that started it has ended. posix_spawn cannot
// ask for that, so this forks and execs by hand; between the two the child makes only calls that
// are safe in the child of a process with threads. Gives the child's id, or the error number of
// the fork or of the exec.
std::expected<pid_t, int> spawn_ending_with_parent(const char* program, char* const* argv,
                                                   const std::array<int, 3>& stdio) {
    // The exec's error number comes back through this pipe; a successful exec closes it.
    int report[2];
    // Both ends close on exec, so the child's write end closes by itself when exec succeeds and
    // the parent's read then sees end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    // Taken before fork so the child can compare getppid() with it.
    const pid_t parent = ::getpid();
    // A name without a slash is looked up in PATH; this is decided before fork.
    const bool search_path = std::strchr(program, '/') == nullptr;
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(error);
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have ended before the request above took hold: then nobody ends the
        // child later, so it does not start at all.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Default handling and nothing blocked, whatever this process ignores or blocks.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &defaults, nullptr);
        sigset_t empty;
        ::sigemptyset(&empty);
        ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
        // Puts stdio[i] on descriptor i for 0, 1 and 2.
        for (int fd = 0; fd < 3; ++fd) {
            // dup2 onto itself would keep close-on-exec, so the flag is cleared instead.
            if (stdio[static_cast<std::size_t>(fd)] == fd) {
                ::fcntl(fd, F_SETFD, 0);
            } else if (::dup2(stdio[static_cast<std::size_t>(fd)], fd) < 0) {
                // A failed dup2 is reported through the same pipe as a failed exec.
                const int error = errno;
                (void)!::write(report[1], &error, sizeof error);
                ::_exit(127);
            }
        }
        // Descriptors that a library opened without close-on-exec do not reach the program.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // execvp searches PATH and passes environ as well.
        if (search_path) {
            ::execvp(program, argv);
        } else {
            ::execve(program, argv, environ);
        }
        // Reached only when exec failed. The error number goes to the parent, and _exit skips this
        // process's atexit handlers and stdio buffers.
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    // The read blocks until the child either execs (end of file, got is 0) or writes an error
    // number (got equals sizeof error).
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A complete error number means the program never ran; the child is collected here so that it
    // does not stay a zombie.
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    // End of file means the exec succeeded and the child now runs the program.
    return pid;
}

// A normal exit gives its status, and a death by signal gives SIGNAL_EXIT_BASE plus the signal
// number; for example, SIGKILL gives SIGNAL_EXIT_BASE + 9.
std::uint32_t exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) {
        return static_cast<std::uint32_t>(info.si_status);
    }
    return SIGNAL_EXIT_BASE + static_cast<std::uint32_t>(info.si_status);
}

// Starts `argv` through posix_spawn; gives 0 or the error number.
int spawn_plainly(const std::string& program, std::vector<char*>& argv, const Stdio (&modes)[3],
                  const Pipe (&pipes)[3], pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // A piped stream gets the child's end of its pipe: the read end for input (fd 0) and the write
    // end for output and error. Other streams get /dev/null, opened for reading or writing to
    // suit.
    for (int fd = 0; fd < 3; ++fd) {
        if (modes[fd] == Stdio::pipe) {
            // dup2 leaves the copy without close-on-exec; the originals close at exec.
            ::posix_spawn_file_actions_adddup2(&actions, fd == 0 ? pipes[fd].read : pipes[fd].write,
                                               fd);
        } else {
            ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                               fd == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    // Descriptors that a library opened without close-on-exec do not reach the child either.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The child starts with default signal handling and nothing blocked, whatever this process
    // ignores (SIGPIPE) or blocks.
    sigset_t defaults;
    sigset_t empty;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::sigemptyset(&empty);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &empty);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // posix_spawnp searches PATH for a bare name, and posix_spawn uses a path with a slash as it
    // is given.
    const bool search_path = program.find('/') == std::string::npos;
    // Both calls return the error number rather than setting errno.
    const int spawned =
        search_path
            ? ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
            : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // 0 on success, with pid filled in.
    return spawned;
}

}  // namespace

// Empty only when the variable is unset; a variable set to nothing gives an empty string.
std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// readlink adds no NUL and cuts a long target to the buffer. A result that fills the buffer may be
// cut, so the buffer doubles (256, 512, 1024 bytes and so on) until the target fits.
Result<std::filesystem::path> own_executable_path() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return fail(errno_text(errno));
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// For example, code 2 gives the standard message followed by " (os error 2)".
std::string os_error_text(std::uint32_t code) {
    return std::generic_category().message(static_cast<int>(code)) + " (os error " +
           std::to_string(code) + ")";
}

// Process-wide and done once; afterwards, a write to a pipe with no reader fails with EPIPE
// instead of ending the program.
void ignore_broken_pipe_signal() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Both ends close on exec, so a child never inherits them unless they are mapped onto its standard
// streams.
Result<PipeEnds> create_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return fail(errno_text(errno));
    }
    return PipeEnds{PipeReader(ends[0]), PipeWriter(ends[1])};
}

// Wraps descriptor 0; the destructor will close it.
PipeReader PipeReader::standard_input() {
    return PipeReader(STDIN_FILENO);
}

PipeReader::PipeReader(PipeReader&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
    if (this != &other) {
        close_fd(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

PipeReader::~PipeReader() {
    close_fd(descriptor_);
}

// Returns 0 at end of file; fewer bytes than `size` may come back.
Result<std::size_t> PipeReader::read(char* buffer, std::size_t size) {
    if (descriptor_ < 0) {
        return fail(errno_text(EBADF));
    }
    for (;;) {
        const ssize_t n = ::read(descriptor_, buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(errno_text(errno));
        }
    }
}

PipeWriter::PipeWriter(PipeWriter&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
    if (this != &other) {
        close_fd(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

PipeWriter::~PipeWriter() {
    close_fd(descriptor_);
}

// Loops until every byte is written; a write that returns 0 is reported as EIO rather than looping
// without end.
Result<> PipeWriter::write(std::string_view bytes) {
    if (descriptor_ < 0) {
        return fail(errno_text(EBADF));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(descriptor_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_text(errno));
        }
        if (n == 0) {
            return fail(errno_text(EIO));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void PipeWriter::close() {
    close_fd(descriptor_);
}

Process::Process(std::uint32_t id, int process_fd, int input, int output, int error)
    : id_(id), process_fd_(process_fd), input_(input), output_(output), error_(error) {}

// The source keeps id_ and exit_code_ but no descriptors, so its release does nothing.
Process::Process(Process&& other) noexcept
    : id_(other.id_),
      process_fd_(std::exchange(other.process_fd_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)),
      exit_code_(other.exit_code_) {}

// Releases this object's own process first, which may start a reaper thread for it.
Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        release();
        id_ = other.id_;
        process_fd_ = std::exchange(other.process_fd_, -1);
        input_ = std::exchange(other.input_, -1);
        output_ = std::exchange(other.output_, -1);
        error_ = std::exchange(other.error_, -1);
        exit_code_ = other.exit_code_;
    }
    return *this;
}

Process::~Process() {
    release();
}

// A process with a known exit code has been collected, so its pidfd only needs closing. Otherwise
// a background thread takes the pidfd and waits, so the child does not stay a zombie.
void Process::release() {
    close_fd(input_);
    close_fd(output_);
    close_fd(error_);
    if (process_fd_ >= 0) {
        if (exit_code_) {
            close_fd(process_fd_);
        } else {
            reap_in_background(std::exchange(process_fd_, -1));
        }
    }
}

// Returns the raw error number of the first step that fails.
std::expected<Process, int> Process::spawn(const Command& command) {
    // Keeps the parent's pipe ends from killing this process with SIGPIPE when the child ends
    // early.
    ignore_broken_pipe_signal();

    // On any early return, the Pipe destructors close every end opened so far.
    Pipe pipes[3];
    const Stdio modes[3] = {command.input, command.output, command.error};
    for (int fd = 0; fd < 3; ++fd) {
        // Streams that are not piped get no pipe here; each start path points them at /dev/null.
        if (modes[fd] == Stdio::pipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) {
                return std::unexpected(errno);
            }
            pipes[fd].read = ends[0];
            pipes[fd].write = ends[1];
        }
    }

    const std::string program = command.program.string();
    std::vector<char*> argv;
    // exec takes char* const* but does not change the strings. The pointers stay valid while
    // program and command live, which covers the start.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : command.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // exec needs argv to end with a null pointer.
    argv.push_back(nullptr);

    pid_t pid = 0;
    if (command.end_with_parent) {
        // One /dev/null descriptor serves every stream that is not piped. The child gets dup2
        // copies of it, and close-on-exec keeps the original out of the program.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) {
            return std::unexpected(errno);
        }
        const std::array<int, 3> stdio{modes[0] == Stdio::pipe ? pipes[0].read : null,
                                       modes[1] == Stdio::pipe ? pipes[1].write : null,
                                       modes[2] == Stdio::pipe ? pipes[2].write : null};
        auto started = spawn_ending_with_parent(program.c_str(), argv.data(), stdio);
        ::close(null);
        if (!started) {
            return std::unexpected(started.error());
        }
        pid = *started;
    } else if (const int spawned = spawn_plainly(program, argv, modes, pipes, pid); spawned != 0) {
        return std::unexpected(spawned);
    }

    // Opened right after the start, while the child is not yet collected, so its pid still names
    // this child.
    const int process_fd = ::pidfd_open(pid, 0);
    if (process_fd < 0) {
        // Without a pidfd the child cannot be managed, so it is killed and collected before the
        // error returns.
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }

    // The child's ends are closed here, so that end of file reaches each side once the other side
    // closes.
    close_fd(pipes[0].read);
    close_fd(pipes[1].write);
    close_fd(pipes[2].write);
    // The parent keeps the write end for input and the read ends for output and error; the
    // exchange leaves -1 so ~Pipe does not close them.
    return Process(static_cast<std::uint32_t>(pid), process_fd, std::exchange(pipes[0].write, -1),
                   std::exchange(pipes[1].read, -1), std::exchange(pipes[2].read, -1));
}

// Like spawn, but the error number is turned into text.
Result<Process> Process::start(const Command& command) {
    auto process = spawn(command);
    if (!process) {
        return fail(errno_text(process.error()));
    }
    return std::move(*process);
}

// Checks without blocking; once it sees the end, the process is collected and its exit code
// cached.
Result<Process::State> Process::poll() {
    if (exit_code_) {
        return State::ended;
    }
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_fd_), &info,
                 WEXITED | WNOHANG) != 0) {
        return fail(errno_text(errno));
    }
    // With WNOHANG, si_pid stays 0 while the child runs; info is zeroed first so that this test
    // holds.
    if (info.si_pid == 0) {
        return State::running;
    }
    exit_code_ = exit_code_of(info);
    return State::ended;
}

// Blocks until the child ends, retrying on EINTR; later calls return the cached code.
Result<std::uint32_t> Process::wait() {
    if (exit_code_) {
        return *exit_code_;
    }
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process_fd_), &info,
                    WEXITED) != 0) {
        if (errno != EINTR) {
            return fail(errno_text(errno));
        }
    }
    exit_code_ = exit_code_of(info);
    return *exit_code_;
}

// Blocking writes of every byte. A failed write closes the input so the child sees end of file.
// With close set, the input is closed after the last byte.
Result<> Process::write_input(std::string_view bytes, bool close) {
    if (input_ < 0) {
        return fail(errno_text(EBADF));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(input_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            close_input();
            return fail(errno_text(error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (close) {
        close_input();
    }
    return {};
}

void Process::close_input() {
    close_fd(input_);
}

// One read of up to 4096 bytes. An empty string means end of file; output_ is then closed, and
// later calls also return empty.
Result<std::string> Process::read_output() {
    if (output_ < 0) {
        return std::string();
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n >= 0) {
            if (n == 0) {
                close_fd(output_);
            }
            return std::string(buffer, static_cast<std::size_t>(n));
        }
        if (errno != EINTR) {
            return fail(errno_text(errno));
        }
    }
}

// Writes `input`, collects output and error, and waits for the exit. All of it runs in one poll
// loop, so a child blocked on a full output pipe cannot stall a parent blocked writing its input.
Result<Finished> Process::finish(std::string_view input,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Milliseconds a poll may wait: without a deadline for ever, otherwise what is left of it
    // (rounded up, so that the deadline has passed when a poll times out).
    const auto poll_limit = [&]() -> int {
        if (!deadline) {
            return -1;
        }
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return 0;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // Clamped so that a distant deadline still fits poll's int argument.
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    };
    // On timeout the child is killed and collected and every pipe closed, so nothing is left
    // running.
    const auto timed_out = [&]() -> Result<Finished> {
        (void)kill();
        close_input();
        close_fd(output_);
        close_fd(error_);
        (void)wait();
        return fail("the process did not end in time", ErrorKind::timed_out);
    };

    Finished finished;
    for (;;) {
        std::array<pollfd, 3> watched{};
        nfds_t count = 0;
        int* owners[3] = {};
        if (input_ >= 0) {
            // Once the input is used up it is closed, which gives the child end of file.
            if (input.empty()) {
                close_input();
            } else {
                watched[count] = {input_, POLLOUT, 0};
                owners[count++] = &input_;
            }
        }
        if (output_ >= 0) {
            watched[count] = {output_, POLLIN, 0};
            owners[count++] = &output_;
        }
        if (error_ >= 0) {
            watched[count] = {error_, POLLIN, 0};
            owners[count++] = &error_;
        }
        if (count == 0) {
            break;
        }
        const int limit = poll_limit();
        // A limit of 0 skips poll, so an expired deadline is reported without looking at the pipes
        // again.
        const int ready = limit == 0 ? 0 : ::poll(watched.data(), count, limit);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_text(errno));
        }
        if (ready == 0) {
            return timed_out();
        }
        // revents may also be POLLHUP or POLLERR; the read that follows then returns 0 or an
        // error.
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0) {
                continue;
            }
            int& fd = *owners[i];
            if (&fd == &input_) {
                // At most PIPE_BUF bytes, which a pipe reported writable takes without blocking.
                const std::size_t chunk = input.size() < PIPE_BUF ? input.size() : PIPE_BUF;
                const ssize_t n = ::write(fd, input.data(), chunk);
                // On EINTR or EAGAIN the input stays as it is and is tried again on the next
                // round.
                if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    close_input();  // the child stopped reading: the rest is not wanted
                } else if (n > 0) {
                    input.remove_prefix(static_cast<std::size_t>(n));
                }
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return fail(errno_text(errno));
            }
            // End of file stops that stream from being watched; the loop ends once no stream is
            // left.
            if (n == 0) {
                close_fd(fd);
                continue;
            }
            (&fd == &output_ ? finished.output : finished.error)
                .append(buffer, static_cast<std::size_t>(n));
        }
    }
    // The pipes have ended; the process may still run (it closed them, or handed them on).
    if (deadline) {
        // The pidfd becomes readable when the child ends; the wait lasts for whatever remains of
        // the deadline.
        for (;;) {
            pollfd ended{process_fd_, POLLIN, 0};
            const int limit = poll_limit();
            const int ready = limit == 0 ? 0 : ::poll(&ended, 1, limit);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0) {
                return fail(errno_text(errno));
            }
            if (ready == 0 && !exit_code_) {
                return timed_out();
            }
            break;
        }
    }
    // Collects the exit code; without a deadline this waits for as long as the child runs.
    auto code = wait();
    if (!code) {
        return std::unexpected(code.error());
    }
    finished.exit_code = *code;
    return finished;
}

// Sends SIGTERM through the pidfd; a process already collected is left alone.
Result<> Process::terminate() {
    if (exit_code_) {
        return {};
    }
    if (::pidfd_send_signal(process_fd_, SIGTERM, nullptr, 0) != 0) {
        return fail(errno_text(errno));
    }
    return {};
}

Result<> Process::kill() {
    if (exit_code_) {
        return {};
    }
    if (::pidfd_send_signal(process_fd_, SIGKILL, nullptr, 0) != 0) {
        return fail(errno_text(errno));
    }
    return {};
}

// With a time limit, the deadline counts from just after the start.
Result<Finished> run_to_end(const Command& command, std::string_view input) {
    auto process = Process::start(command);
    if (!process) {
        return std::unexpected(process.error());
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (command.time_limit) {
        deadline = std::chrono::steady_clock::now() + *command.time_limit;
    }
    return process->finish(input, deadline);
}

// True only when the id names a process that has not ended; a process that has ended but is not
// yet collected counts as not alive.
bool is_process_alive(std::uint32_t process_id) {
    // kill(0, …) and kill(-1, …) would speak of process groups: such ids name no process.
    if (process_id == 0 || process_id > static_cast<std::uint32_t>(INT_MAX)) {
        return false;
    }
    // Any failure to open the descriptor, including for an id that no process has, reads as not
    // alive.
    const int fd = ::pidfd_open(static_cast<pid_t>(process_id), 0);
    if (fd < 0) {
        return false;
    }
    // A process descriptor becomes readable when the process ends, before it is collected.
    pollfd watched{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    // Zero ready means the descriptor is not readable yet, so the process still runs.
    return ready == 0;
}

// Reads /proc/<pid>/task/<tid>/children for each thread of the process; each holds ids separated
// by spaces, and the lists are joined in the order the directory gives.
Result<std::vector<std::uint32_t>> child_process_ids(std::uint32_t process_id) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(process_id) + "/task";
    std::error_code error;
    std::vector<std::uint32_t> children;
    std::filesystem::directory_iterator entry(tasks, error);
    if (error) {
        return fail(error.message());
    }
    for (const std::filesystem::directory_iterator end; !error && entry != end;
         entry.increment(error)) {
        // A thread that ended meanwhile has no list any more.
        auto list = read_file(entry->path() / "children");
        if (!list) {
            continue;
        }
        const std::string_view text = *list;
        for (std::size_t start = 0; start < text.size();) {
            // Splits on single spaces; a token that does not parse, such as an empty one after a
            // trailing space, is skipped.
            const std::size_t stop = std::min(text.find(' ', start), text.size());
            if (auto id = parse_u32_decimal(text.substr(start, stop - start))) {
                children.push_back(*id);
            }
            start = stop + 1;
        }
    }
    return children;
}

// Starts the program as a child of this process, with `parameters` split into arguments. A failure
// gives the spawn's error number, and a successful start always gives a Process.
std::expected<std::optional<Process>, std::uint32_t> launch_elevated(
    const std::filesystem::path& program, std::string_view parameters) {
    Command command;
    command.program = program;
    command.arguments = split_command_line(parameters);
    command.no_window = true;
    auto process = Process::spawn(command);
    if (!process) {
        return std::unexpected(static_cast<std::uint32_t>(process.error()));
    }
    return std::optional<Process>(std::move(*process));
}

}  // namespace tovrin::platform
