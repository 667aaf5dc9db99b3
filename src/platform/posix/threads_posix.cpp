/*
 * Wraps POSIX threads and process control for the platform layer. run_on_new_thread runs work on a
 * new thread with a chosen stack size, names it through set_current_thread_name, and waits for it
 * to finish. start_detached_thread instead hands a move-only task to a detached thread that owns
 * and frees it. command_line reads the process's arguments from /proc, and restart_process uses
 * the first of them to re-execute the running binary; restart_process and end_process flush stdio
 * first because exec and _exit discard buffered output.
 */
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>

#include "platform/platform.hpp"

namespace tovrin::platform {

namespace {

// Linux limits thread names to 16 bytes including the terminator, so longer names are cut to 15:
// "background-indexer" becomes "background-inde".
constexpr std::size_t THREAD_NAME_BYTES = 15;

// Entry point for pthread_create; the argument points at a std::function kept alive on
// run_on_new_thread's stack.
void* run_work(void* argument) {
    const auto* work = static_cast<const std::function<void()>*>(argument);
    (*work)();
    return nullptr;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    const std::string cut(name.substr(0, THREAD_NAME_BYTES));
    (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

Result<> run_on_new_thread(std::size_t stack_size, std::string_view name,
                           const std::function<void()>& work) {
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
        error = ::pthread_attr_setstacksize(&attributes, stack_size);
    }
    // Captures name and work by reference, which stays valid because run_on_new_thread joins the
    // thread before returning.
    const std::function<void()> named = [&] {
        set_current_thread_name(name);
        work();
    };
    pthread_t thread{};
    if (error == 0) {
        // The const_cast only satisfies the void* parameter; run_work reads the function back as
        // const.
        error = ::pthread_create(&thread, &attributes, run_work,
                                 const_cast<std::function<void()>*>(&named));
    }
    ::pthread_attr_destroy(&attributes);
    // Only setup failures are reported, as the message text of the error code.
    if (error != 0) {
        return fail(std::generic_category().message(error));
    }
    ::pthread_join(thread, nullptr);
    return {};
}

Result<> start_detached_thread(std::move_only_function<void()> work) {
    // Heap ownership lets the task outlive this call; until pthread_create succeeds, owned still
    // frees it on every failure path.
    auto owned = std::make_unique<std::move_only_function<void()>>(std::move(work));
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
        error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    }
    pthread_t thread{};
    if (error == 0) {
        error = ::pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                const std::unique_ptr<std::move_only_function<void()>> task(
                    static_cast<std::move_only_function<void()>*>(argument));
                (*task)();
                return nullptr;
            },
            owned.get());
    }
    ::pthread_attr_destroy(&attributes);
    if (error != 0) {
        return fail(std::generic_category().message(error));
    }
    (void)owned.release();  // the thread owns it now
    return {};
}

std::vector<std::string> command_line() {
    const std::string raw = read_file("/proc/self/cmdline").value_or(std::string());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        // /proc/self/cmdline separates arguments with NUL bytes: "prog\0-v\0" gives {"prog", "-v"}
        // with no empty argument from the trailing NUL, and an unreadable file gives an empty
        // list.
        const std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            arguments.push_back(raw.substr(start));
            break;
        }
        arguments.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

Result<> restart_process() {
    const std::vector<std::string> arguments = command_line();
    // The new image is always /proc/self/exe; only argv[0] carries the original program name, and
    // no other arguments are passed on.
    const std::string program = arguments.empty() ? std::string("/proc/self/exe") : arguments[0];
    std::fflush(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv("/proc/self/exe", argv);
    // execv returns only on failure, leaving the reason in errno.
    return fail(std::generic_category().message(errno));
}

void end_process(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace tovrin::platform
