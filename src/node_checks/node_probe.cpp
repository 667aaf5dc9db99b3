#include "node_checks/node_probe.hpp"

#include <exception>
#include <filesystem>
#include <utility>

namespace tovrin::node_checks {

namespace {

constexpr std::size_t READ_CHUNK = 4096;

// The core's command line for a core name, or nothing for a name that is no core.
std::optional<std::vector<std::string>> core_arguments(std::string_view core) {
    if (core == "xray") {
        return std::vector<std::string>{"run", "-config", "stdin:"};
    }
    if (core == "sing-box") {
        return std::vector<std::string>{"run", "-c", "stdin"};
    }
    return std::nullopt;
}

bool is_core_file(const std::string& core, const std::string& path) {
    const std::filesystem::path file(path);
    if (file.filename().string() != core + ".exe") {
        return false;
    }
    std::error_code error;
    return std::filesystem::is_regular_file(file, error);
}

}  // namespace

void ProfileChannel::send(std::string line) {
    std::lock_guard lock(mutex_);
    if (sent_ || closed_) {
        return;
    }
    sent_ = true;
    line_ = std::move(line);
    changed_.notify_all();
}

void ProfileChannel::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::optional<std::string> ProfileChannel::receive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return line_.has_value() || closed_; });
    if (!line_) {
        return std::nullopt;
    }
    return std::exchange(line_, std::nullopt);
}

bool ProfileChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void ProfileChannel::wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [this] { return closed_; });
}

void read_probe_profile_line(platform::PipeReader& input, ProfileSender sender) {
    std::string line;
    char buffer[READ_CHUNK];
    for (;;) {
        if (line.size() >= PROFILE_LINE_CAP) {
            return;  // a line this long is no profile; the rest is not read
        }
        auto got = input.read(buffer, sizeof buffer);
        if (!got || *got == 0) {
            return;  // the input ended, or failed, before a whole line
        }
        for (std::size_t i = 0; i < *got; ++i) {
            if (line.size() >= PROFILE_LINE_CAP) {
                return;
            }
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
                continue;
            }
            sender.send(std::move(line));
            if (i + 1 < *got) {
                return;  // more input after the line: nothing more is expected
            }
            // Waits until more input arrives, the input ends or reading fails; what it gives is
            // not looked at.
            (void)input.read(buffer, sizeof buffer);
            return;
        }
    }
}

bool write_profile_to_core(std::string_view bytes, platform::Process& core) {
    const bool written = core.write_input(bytes, true).has_value();
    core.close_input();
    return written;
}

bool is_node_probe_command_line(const std::vector<std::string>& arguments) {
    return arguments.size() >= 2 && arguments[1] == NODE_PROBE_SWITCH;
}

void run_node_probe(const std::vector<std::string>& arguments, platform::PipeReader input,
                    const NodeProbeContext& context) {
    if (arguments.size() != 4 || !is_node_probe_command_line(arguments)) {
        return;
    }
    const std::string& core_name = arguments[2];
    const std::string& core_path = arguments[3];
    const auto core_command_line = core_arguments(core_name);
    if (!core_command_line || !is_core_file(core_name, core_path)) {
        return;
    }

    auto channel = std::make_shared<ProfileChannel>();
    if (!platform::start_detached_thread(
            [input = std::move(input), sender = ProfileSender(channel)]() mutable {
                read_probe_profile_line(input, std::move(sender));
            })) {
        return;
    }

    std::optional<std::string> profile = channel->receive(context.timings.profile_wait);
    if (!profile) {
        return;
    }

    platform::Command command;
    command.program = core_path;
    command.arguments = *core_command_line;
    command.input = platform::Stdio::pipe;
    command.no_window = true;
    // Ended by the system with this process, however it ends: a probe process killed from
    // outside must not leave its core running. This is the main thread, which lasts as long as
    // the process.
    command.end_with_parent = true;
    auto core = context.start_core(command);
    if (!core) {
        return;
    }

    const bool handed_over = write_profile_to_core(*profile, *core);
    const auto started = context.clock->now();
    // The only copy of the profile outside the core goes at once.
    profile.reset();
    if (handed_over) {
        for (;;) {
            if (context.clock->now() - started >= context.timings.core_limit) {
                break;
            }
            if (channel->closed()) {
                break;
            }
            auto state = core->poll();
            if (!state || *state == platform::Process::State::ended) {
                break;
            }
            channel->wait_closed(context.timings.core_poll);
        }
    }
    (void)core->kill();
    (void)core->wait();
}

bool probe_helper_main() {
    const std::vector<std::string> arguments = platform::command_line();
    if (!is_node_probe_command_line(arguments)) {
        return false;
    }
    run_node_probe(arguments, platform::PipeReader::standard_input());
    return true;
}

}  // namespace tovrin::node_checks
