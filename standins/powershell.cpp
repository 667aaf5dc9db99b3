// Stands in for Windows PowerShell. Two forms are understood, exactly as the client uses them:
//
//   -NoProfile -NonInteractive -ExecutionPolicy Bypass -File SCRIPT ARGS...
//       runs SCRIPT (here an executable stand-in) with ARGS, in this same process;
//   -NoProfile -NonInteractive -Command TEXT
//       where TEXT must be the tunnel's adapter-and-route check: exits 1 while a network
//       interface "TovrinVPN" or the controller stand-in's adapter marker exists, 0 otherwise.
//
// Control file (beside the invoked program): "command_exit" fixes the exit code of the check.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "standin.hpp"

namespace {

constexpr std::string_view ADAPTER_CHECK =
    "$ErrorActionPreference='Stop'; if (@(Get-NetAdapter | Where-Object Name -eq 'TovrinVPN')"
    ".Count -or @(Get-NetRoute | Where-Object InterfaceAlias -eq 'TovrinVPN').Count) { exit 1 }; "
    "exit 0";

int usage() {
    std::cerr << "powershell stand-in: unsupported command line\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tovrin;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto control = standins::control(standins::invoked_path(argv[0]));

    if (args.size() >= 6 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" &&
        args[2] == "-ExecutionPolicy" && args[3] == "Bypass" && args[4] == "-File") {
        std::vector<char*> script_argv(argv + 6, argv + argc);
        script_argv.push_back(nullptr);
        ::execv(argv[6], script_argv.data());
        std::cerr << "The argument '" << argv[6]
                  << "' to the -File parameter cannot be run: " << std::strerror(errno) << "\n";
        return 1;
    }

    if (args.size() == 4 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" &&
        args[2] == "-Command") {
        if (args[3] != ADAPTER_CHECK) {
            std::cerr << "powershell stand-in: only the adapter check is understood\n";
            return 1;
        }
        if (auto code = standins::control_number(control, "command_exit")) {
            return static_cast<int>(*code);
        }
        std::error_code error;
        if (std::filesystem::exists("/sys/class/net/TovrinVPN", error) || error) {
            return 1;
        }
        const auto marker = standins::adapter_marker();
        return marker && (std::filesystem::exists(*marker, error) || error) ? 1 : 0;
    }
    return usage();
}
