// A desktop side that starts one probe process and then waits to be killed:
//   tovrin_probe_parent PROGRAM CORE PROFILE_FILE
// PROGRAM is the executable run in node-probe mode, CORE the sing-box core, PROFILE_FILE its
// profile. Says "started" once the probe is registered.
#include <unistd.h>

#include <iostream>

#include "node_checks/probe_processes.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    using namespace tovrin;
    if (argc != 4) {
        return 2;
    }
    platform::ignore_broken_pipe_signal();
    auto text = platform::read_file(argv[3]);
    if (!text) {
        return 2;
    }
    node_checks::ProbeLauncher launcher;
    const std::filesystem::path program = argv[1];
    launcher.own_executable = [program] { return Result<std::filesystem::path>(program); };
    auto id = node_checks::spawn_probe(false, argv[2], json::Value::parse(*text), launcher);
    if (!id) {
        std::cout << "failed " << id.error().message << std::endl;
        return 1;
    }
    std::cout << "started" << std::endl;
    for (;;) {
        ::pause();
    }
}
