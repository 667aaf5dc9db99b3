// Stands in for the proxy cores. TOVRIN_CORE_ROLE says which one this build is:
//
// sing-box.exe   check -c FILE       exit 0 when FILE holds an acceptable TUN configuration, else 1
//                run -c FILE         checks FILE, writes "started" and a line feed to standard
//                                    output, then runs until it is asked to end (SIGTERM). No TUN
//                                    interface is made: that needs rights a test run lacks.
// xray.exe       run -test -c FILE   exit 0 when FILE holds an acceptable bridge configuration
//                run -c FILE         checks FILE, writes "started", runs until asked to end.
//
// Control file (beside the invoked program): "check_exit" fixes the exit code of the check;
// "run_exit" makes a run end at once with that code.

#include <signal.h>
#include <sys/prctl.h>

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core_config.hpp"
#include "platform/platform.hpp"
#include "standin.hpp"

namespace {

constexpr std::string_view ROLE = TOVRIN_CORE_ROLE;

// The check of this core's configuration file: the text of what is wrong, empty when nothing is.
std::string check_file(const std::string& path) {
    auto text = tovrin::platform::read_file(path);
    if (!text) {
        return path + ": " + text.error().message;
    }
    auto document = tovrin::json::parse_strict(*text);
    if (!document) {
        return path + ": " + document.error().message;
    }
    return ROLE == "xray" ? tovrin::standins::check_bridge_config(document->value)
                          : tovrin::standins::check_tun_config(document->value);
}

int check(const tovrin::json::Value& control, const std::string& path) {
    if (auto code = tovrin::standins::control_number(control, "check_exit")) {
        return static_cast<int>(*code);
    }
    const std::string problem = check_file(path);
    if (!problem.empty()) {
        std::cerr << ROLE << ": " << problem << "\n";
        return 1;
    }
    return 0;
}

int run(const tovrin::json::Value& control, const std::string& path) {
    if (auto code = tovrin::standins::control_number(control, "run_exit")) {
        return static_cast<int>(*code);
    }
    // A core never outlives the controller that started it, however that controller ended
    // (also when it ended before the core could ask to be told).
    const pid_t controller = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (controller == 1 || ::getppid() != controller) {
        return 0;
    }
    sigset_t ending;
    ::sigemptyset(&ending);
    ::sigaddset(&ending, SIGTERM);
    ::sigaddset(&ending, SIGINT);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);

    const std::string problem = check_file(path);
    if (!problem.empty()) {
        std::cerr << ROLE << ": " << problem << "\n";
        return 1;
    }
    std::cout << "started" << std::endl;
    int signal = 0;
    ::sigwait(&ending, &signal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto control = tovrin::standins::control(tovrin::standins::invoked_path(argv[0]));

    if (ROLE == "sing-box" && args.size() == 3 && args[0] == "check" && args[1] == "-c") {
        return check(control, args[2]);
    }
    if (ROLE == "xray" && args.size() == 4 && args[0] == "run" && args[1] == "-test" &&
        args[2] == "-c") {
        return check(control, args[3]);
    }
    if (args.size() == 3 && args[0] == "run" && args[1] == "-c" && args[2] != "stdin") {
        return run(control, args[2]);
    }
    std::cerr << ROLE << " stand-in: unsupported command line\n";
    return 2;
}
