/*
 * Builds child processes for tests: one gives the id of a process that has already been collected,
 * the other fills a command with a shell script that reports how its input ended.
 */
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace tovrin::test_support {

std::uint32_t ended_process_id() {
    platform::Command command;
    command.program = "/bin/true";
    auto process = platform::Process::start(command);
    EXPECT_TRUE(process.has_value());
    if (!process) {
        return 0;
    }
    // Waiting collects the process, so its id no longer names a running one.
    EXPECT_EQ(process->wait(), 0u);
    return process->id();
}

void linger_after_input(platform::Command& command, const std::filesystem::path& marker,
                        std::chrono::seconds linger) {
    command.program = "/bin/sh";
    command.arguments = {"-c",
                         "if timeout 10 cat >/dev/null; then echo eof; else echo no-eof; fi "
                         ">\"$0\"; sleep \"$1\"; echo ended >>\"$0\"",
                         marker.string(), std::to_string(linger.count())};
}

}  // namespace tovrin::test_support
