#pragma once

// The operating-system primitives the rest of the program uses. Portable code includes this
// header and never an OS header; posix/ implements it on Linux. Every failure carries the
// system's own error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tovrin::platform {

// Per-user known folders.
enum class KnownFolder {
    roaming_app_data,  // Linux: $XDG_DATA_HOME, else ~/.local/share
    local_app_data,    // Linux: $XDG_STATE_HOME, else ~/.local/state
};

Result<std::filesystem::path> known_folder(KnownFolder folder);

std::uint32_t current_process_id();

// Reads a whole file. A file, or a directory on its path, that does not exist gives
// ErrorKind::not_found; every other failure (a directory in the file's place among them) gives
// ErrorKind::other.
Result<std::string> read_file(const std::filesystem::path& path);

// Files in the program's own folders may be anything another process of the user, a crash or a
// damaged disk left there: a link to a file elsewhere, a FIFO, a directory, a file of any size.
// The readers and writers below never follow a link at the final name, never wait in `open`, and
// never write to, or change the mode of, a file that another name also refers to. (Windows:
// CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT, so that a symbolic link or junction is opened
// itself and refused, GetFileType FILE_TYPE_DISK and the attributes for "a regular file", and
// GetFileInformationByHandle's link count; a new file is CREATE_NEW after DeleteFileW of the
// leftover.)

// Reads a whole regular file that holds at most `limit` bytes. A link at the final name is not
// followed and a FIFO there does not make it wait. A link, a FIFO, a device or a socket at the
// name (also one that cannot be opened at all, as a socket or a device without its driver
// cannot), and a file longer than `limit` (refused by its size before a byte is read, or once
// `limit` + 1 bytes have been read from a file that grew), give ErrorKind::foreign_file: no
// program writes such a thing there, and the caller may treat it as damaged. A missing file gives
// ErrorKind::not_found; what the system refuses of a regular file or a directory (a denied
// permission, a directory at the name) gives ErrorKind::other with the system's text.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit);

// A new file opened for writing, readable and writable by its owner only (the program's files
// hold subscription links and credentials). Whatever stands at the name before (a file left
// over, a link, a FIFO) is removed first without being opened, so nothing is written through a
// link and no leftover's mode is taken over; a directory there is left alone and makes it fail.
// Closed when destroyed if not closed before.
class WritableFile {
  public:
    static Result<WritableFile> create(const std::filesystem::path& path);

    WritableFile(WritableFile&& other) noexcept;
    WritableFile& operator=(WritableFile&& other) noexcept;
    WritableFile(const WritableFile&) = delete;
    WritableFile& operator=(const WritableFile&) = delete;
    ~WritableFile();

    // Writes all the bytes, retrying short writes.
    Result<> write(std::string_view bytes);
    // Forces the written data to stable storage.
    Result<> sync();
    Result<> close();

  private:
    explicit WritableFile(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

// Creates a directory that only this user may enter (mode 0700 on Linux). An existing one is no
// error when it is a real directory of this user, and is made private too; a link in its place
// (even to a directory), another kind of file, or another user's directory makes it fail. Its
// parent must exist.
Result<> create_private_directory(const std::filesystem::path& path);

// Appends one line (its bytes, ending in a line feed) to a regular file, creating it private to
// the user (0600) if missing. A link at the name, a FIFO or another kind of file, and a file that
// other names (hard links) also refer to, are refused without a byte written; a file of this user
// that only this name refers to is made private if it is not. The line goes in one write where
// the system takes it at once, so lines that several writers append do not interleave. It is
// written whole or not at all: a write that fails part way (a full disk) is cut back to where the
// line began. It starts on a line of its own: after a last line left unfinished, a line feed goes
// first.
Result<> append_line(const std::filesystem::path& path, std::string_view line);

// Renames `from` to `to` in one step; a file already named `to` is replaced, and the name `to`
// never stops referring to a whole file.
Result<> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Threads and the process's own command line.

// Names the calling thread; the name is cut to the 15 bytes Linux keeps. A name that cannot be
// set is no failure.
void set_current_thread_name(std::string_view name);

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it to end. Fails,
// with the system's reason, when the thread cannot be created.
Result<> run_on_new_thread(std::size_t stack_size, std::string_view name,
                           const std::function<void()>& work);

// Starts `work` on a thread that nobody waits for. The thread is detached from its first moment,
// so the process may end at any time, even while this call returns, without leaving a thread
// that could still be joined. Fails, with the system's reason, when the thread cannot be created;
// `work` is then not run. (Windows: CreateThread, its handle closed at once.)
Result<> start_detached_thread(std::move_only_function<void()> work);

// The process's command-line arguments as the system handed them over, program path first.
std::vector<std::string> command_line();

// Starts this program afresh in the place of this process: the same process, its own executable,
// the program path as the only argument. Descriptors are close-on-exec, so nothing of the old
// program stays open. Returns only on failure.
Result<> restart_process();

// Flushes the standard streams and ends the process at once with `status`: no static object is
// destroyed while threads that never end may still use it.
[[noreturn]] void end_process(int status);

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

// The absolute path of the running program's executable file.
Result<std::filesystem::path> own_executable_path();

// The system's text for an error code followed by " (os error N)", the form in which the
// program shows the operating system's errors.
std::string os_error_text(std::uint32_t code);

// Makes writing to a pipe whose reader has gone an error instead of the end of the program.
// Called once at start-up; starting a process does it too.
void ignore_broken_pipe_signal();

// ---- Program modules -------------------------------------------------------------------------

// The file name of the program module (a shared library of the program's own, loaded at run
// time) called `stem`: "<stem>.so" on Linux.
std::string module_file_name(std::string_view stem);

// A function that the program module at `path` exports under the name `symbol`. The module is
// loaded for the rest of the process's life and never unloaded. Fails with the system's text when
// the module cannot be loaded or exports no such function.
using ModuleFunction = void (*)();
Result<ModuleFunction> load_module_function(const std::filesystem::path& path, const char* symbol);

// ---- Pipes -----------------------------------------------------------------------------------

struct PipeEnds;

// A new pipe; both ends are close-on-exec, so no child process inherits them.
Result<PipeEnds> create_pipe();

// The reading end of a pipe, or the process's standard input. Closed when destroyed.
class PipeReader {
  public:
    // The process's standard input; destroying the reader closes it.
    static PipeReader standard_input();

    PipeReader(PipeReader&& other) noexcept;
    PipeReader& operator=(PipeReader&& other) noexcept;
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader();

    // Waits until some bytes are there and reads at most `size` of them; 0 at the end of input.
    Result<std::size_t> read(char* buffer, std::size_t size);

  private:
    friend Result<PipeEnds> create_pipe();
    explicit PipeReader(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

// The writing end of a pipe. Closed when destroyed.
class PipeWriter {
  public:
    PipeWriter(PipeWriter&& other) noexcept;
    PipeWriter& operator=(PipeWriter&& other) noexcept;
    PipeWriter(const PipeWriter&) = delete;
    PipeWriter& operator=(const PipeWriter&) = delete;
    ~PipeWriter();

    // Writes all the bytes, retrying short and interrupted writes.
    Result<> write(std::string_view bytes);
    void close();

  private:
    friend Result<PipeEnds> create_pipe();
    explicit PipeWriter(int descriptor) : descriptor_(descriptor) {}
    int descriptor_ = -1;
};

struct PipeEnds {
    PipeReader reader;
    PipeWriter writer;
};

// ---- Processes -------------------------------------------------------------------------------

// What a child's standard input, output or error is connected to.
enum class Stdio {
    empty,  // nothing: input at its end at once, output thrown away
    pipe,   // a pipe to this process
};

// A program to start. A program name without a directory is looked up on PATH.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program name
    Stdio input = Stdio::empty;
    Stdio output = Stdio::empty;
    Stdio error = Stdio::empty;
    bool no_window = false;  // start without a console window (no effect on Linux)
    // The program ends when this process ends, however it ends (killed outright too), for a
    // program that would otherwise run on without its parent.
    //
    // Linux: the kernel's parent-death signal (SIGKILL), asked for in the child between fork and
    // exec; the child that finds its parent already gone by then ends at once. The kernel sends
    // it when the *thread* that started the child ends, so such a program is started only from
    // a thread that lasts as long as the process (the main thread of a short-lived one).
    // Windows: the child is created suspended, assigned to a job object made for it with
    // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE (and no breakaway), then resumed; the job's only handle
    // is this process's, not inheritable, so the system closes it, and kills the job's
    // processes, when this process ends.
    bool end_with_parent = false;
    // How long run_to_end lets the program run: a process that has not ended by then is killed
    // and the run fails with ErrorKind::timed_out. Without a limit it waits as long as it takes.
    std::optional<std::chrono::milliseconds> time_limit;
};

// The exit code a process gives when a signal ended it: 128 plus the signal's number, as shells
// report it. Windows processes have no signals; for the callers it is one more failing code.
inline constexpr std::uint32_t SIGNAL_EXIT_BASE = 128;

// What a process that ran to its end left: its exit code and what it wrote to its pipes.
struct Finished {
    std::uint32_t exit_code = 0;
    std::string output;
    std::string error;
};

// A started child process. Its descriptors are close-on-exec, so no other child inherits them.
// A process that is destroyed before it was waited for keeps running; it is collected in the
// background when it ends, so it never stays behind as a zombie.
class Process {
  public:
    static Result<Process> start(const Command& command);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    std::uint32_t id() const { return id_; }
    // Whether the input pipe is still open.
    bool has_input() const { return input_ >= 0; }

    // Whether the process has ended, without waiting (the zero-timeout wait). The error is the
    // system's text of a wait that failed.
    enum class State { running, ended };
    Result<State> poll();

    // Writes all the bytes to the input pipe, then closes it when `close` is set.
    Result<> write_input(std::string_view bytes, bool close = true);
    void close_input();

    // Reads from the output pipe what is there, waiting until something is; empty at its end.
    Result<std::string> read_output();

    // Feeds `input` to the input pipe (then closes it), reads the output and error pipes at the
    // same time until both end, and waits for the process. Reading the two pipes together keeps
    // a child that fills one of them from blocking for ever. With a deadline, a process that has
    // not ended by then is killed, its pipes are let go, and the result is an error of kind
    // ErrorKind::timed_out.
    Result<Finished> finish(
        std::string_view input = {},
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // Waits until the process ends and gives its exit code.
    Result<std::uint32_t> wait();

    // Asks the process to end (SIGTERM), or ends it at once (SIGKILL).
    Result<> terminate();
    Result<> kill();

  private:
    friend std::expected<std::optional<Process>, std::uint32_t> launch_elevated(
        const std::filesystem::path& program, std::string_view parameters);

    // Starts the command; the error is the system's error number.
    static std::expected<Process, int> spawn(const Command& command);

    Process(std::uint32_t id, int process_fd, int input, int output, int error);
    void release();

    std::uint32_t id_ = 0;
    int process_fd_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::optional<std::uint32_t> exit_code_;
};

// Starts a program, feeds it `input`, and waits for it to end (at most its time limit),
// capturing what it writes.
Result<Finished> run_to_end(const Command& command, std::string_view input = {});

// Whether a process with this id is running now. 0 and ids beyond the range of process ids name
// no process; a process that has ended but not yet been collected (a zombie) is not running.
bool is_process_alive(std::uint32_t process_id);

// The ids of the running processes that this process started, in no particular order. Windows
// would take them from a process snapshot's parent ids; Linux reads the children lists of the
// process's threads.
Result<std::vector<std::uint32_t>> child_process_ids(std::uint32_t process_id);

// The code of an elevation the user refused (ERROR_CANCELLED).
inline constexpr std::uint32_t ELEVATION_CANCELLED = 1223;

// Starts `program` with administrator rights through the system's elevation prompt, hidden, with
// `parameters` as its command-line text (split by the Windows command-line rules). Gives the
// started process, nothing when the system started it but gave no handle, or the system's error
// code (ELEVATION_CANCELLED when the user refused).
//
// Linux has no elevation prompt: the program is started with the caller's rights.
std::expected<std::optional<Process>, std::uint32_t> launch_elevated(
    const std::filesystem::path& program, std::string_view parameters);

// Splits a command-line text into arguments by the rules of the Windows C runtime: white space
// (space, tab) separates arguments outside double quotes; 2n backslashes before a double quote
// give n backslashes and the quote opens or closes a quoted part; 2n+1 backslashes before it give
// n backslashes and a literal quote; backslashes before anything else are literal; inside a
// quoted part two double quotes give one literal quote.
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace tovrin::platform
