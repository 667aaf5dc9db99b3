// Any bytes as what a probe process is started with: the first line holds its arguments after
// the program path, separated by NUL bytes; the rest is its standard input. A core may start
// only for the exact command line, a core file that exists and a whole profile line, and it
// then gets no more than that line (all of it when nothing follows the line); the probe always
// ends, and leaves no core running.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.hpp"
#include "node_checks/node_probe.hpp"
#include "platform/platform.hpp"

namespace {

using namespace tovrin;
namespace fs = std::filesystem;

// A working directory holding the two core files ("xray.exe", "sing-box.exe") and a directory
// named like a core ("dir/xray.exe"), so that relative core paths can name them. It goes when
// the process ends.
class WorkDirectory {
  public:
    WorkDirectory()
        : dir_(fs::temp_directory_path() /
               ("tovrin-node-probe-fuzz-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_ / "dir" / "xray.exe");
        for (const char* core : {"xray.exe", "sing-box.exe"}) {
            auto file = platform::WritableFile::create(dir_ / core);
            TOVRIN_FUZZ_CHECK(file.has_value());
        }
        fs::current_path(dir_);
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;
    ~WorkDirectory() {
        std::error_code error;
        fs::current_path(dir_.parent_path(), error);
        fs::remove_all(dir_, error);
    }

  private:
    fs::path dir_;
};

void enter_work_directory() {
    static const WorkDirectory entered;
}

bool valid_command_line(const std::vector<std::string>& arguments) {
    if (arguments.size() != 4 || arguments[1] != "--tovrin-node-probe") {
        return false;
    }
    const std::string& core = arguments[2];
    if (core != "xray" && core != "sing-box") {
        return false;
    }
    std::error_code error;
    return fs::path(arguments[3]).filename() == core + ".exe" &&
           fs::is_regular_file(arguments[3], error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    enter_work_directory();
    platform::ignore_broken_pipe_signal();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t end_of_arguments = bytes.find('\n');
    const std::string_view argument_text = bytes.substr(0, end_of_arguments);
    const std::string_view input = end_of_arguments == std::string_view::npos
                                       ? std::string_view()
                                       : bytes.substr(end_of_arguments + 1);
    std::vector<std::string> arguments{"probe"};
    std::size_t start = 0;
    while (start <= argument_text.size()) {
        const std::size_t nul = argument_text.find('\0', start);
        arguments.emplace_back(argument_text.substr(start, nul - start));
        if (nul == std::string_view::npos) {
            break;
        }
        start = nul + 1;
    }

    const std::size_t feed = input.find('\n');
    const bool whole_line = feed != std::string_view::npos && feed < node_checks::PROFILE_LINE_CAP;
    const bool nothing_after = whole_line && feed + 1 == input.size();

    // In the core's place: cat, which keeps what it was given in a file.
    const fs::path received = "received";
    fs::remove(received);
    int starts = 0;
    std::uint32_t core = 0;
    node_checks::NodeProbeContext context;
    context.start_core = [&](const platform::Command& command) -> Result<platform::Process> {
        TOVRIN_FUZZ_CHECK(command.program == arguments[3]);
        ++starts;
        platform::Command cat;
        cat.program = "/bin/sh";
        cat.arguments = {"-c", "exec cat > \"$0\"", received.string()};
        cat.input = platform::Stdio::pipe;
        auto process = platform::Process::start(cat);
        TOVRIN_FUZZ_CHECK(process.has_value());
        core = process->id();
        return process;
    };

    auto pipe = platform::create_pipe();
    TOVRIN_FUZZ_CHECK(pipe.has_value());
    platform::PipeWriter writer = std::move(pipe->writer);
    std::thread feeder([&] {
        (void)writer.write(input);
        // Only the end of the input could end a probe waiting for a line that never comes.
        if (!whole_line) {
            writer.close();
        }
    });
    node_checks::run_node_probe(arguments, std::move(pipe->reader), context);
    feeder.join();
    writer.close();

    TOVRIN_FUZZ_CHECK(starts <= 1);
    if (valid_command_line(arguments) && whole_line && nothing_after) {
        TOVRIN_FUZZ_CHECK(starts == 1);
    }
    if (starts == 1) {
        TOVRIN_FUZZ_CHECK(valid_command_line(arguments) && whole_line);
        TOVRIN_FUZZ_CHECK(!platform::is_process_alive(core));
        const std::string got = platform::read_file(received).value_or(std::string());
        const std::string_view line = input.substr(0, feed);
        TOVRIN_FUZZ_CHECK(line.starts_with(got));
        if (nothing_after) {
            TOVRIN_FUZZ_CHECK(got == line);
        }
    }
    return 0;
}
