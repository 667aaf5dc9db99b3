#include "controller/dependencies.hpp"

namespace tovrin::controller {

Result<platform::Finished> ProcessRunner::run_to_end(const platform::Command& command) {
    return platform::run_to_end(command);
}

std::expected<std::optional<platform::Process>, std::uint32_t> ProcessRunner::launch_elevated(
    const std::filesystem::path& program, std::string_view parameters) {
    return platform::launch_elevated(program, parameters);
}

bool ProcessRunner::is_process_alive(std::uint32_t process_id) {
    return platform::is_process_alive(process_id);
}

std::uint32_t ProcessRunner::current_process_id() {
    return platform::current_process_id();
}

ProcessRunner& ProcessRunner::system() {
    static ProcessRunner* runner = new ProcessRunner();  // never destroyed: threads may use it
    return *runner;
}

void run_on_own_thread(std::function<void()> task) {
    run_on_thread_from(platform::start_detached_thread, std::move(task));
}

void run_on_thread_from(const ThreadStarter& start, std::function<void()> task) {
    // Without a thread the task is gone by now, and the promise it held with it.
    (void)start([task = std::move(task)] {
        platform::set_current_thread_name("tovrin-blocking");
        task();
    });
}

}  // namespace tovrin::controller
