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
    EXPECT_EQ(process->wait(), 0u);
    return process->id();
}

}  // namespace tovrin::test_support
