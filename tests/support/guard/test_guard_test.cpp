// The guard that every test executable runs its tests under (test_guard.hpp), seen from outside:
// a test executable whose tests leave processes running.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/platform.hpp"
#include "support/process_ending.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::test_support {
namespace {

platform::Finished run_leaver(const TempDir& notes, const std::string& filter) {
    platform::Command command;
    command.program = "/usr/bin/env";
    command.arguments = {"LEAVER_NOTES=" + notes.path().string(), TOVRIN_TEST_GUARD_LEAVER,
                         "--gtest_filter=" + filter};
    command.output = platform::Stdio::pipe;
    command.error = platform::Stdio::pipe;
    command.time_limit = std::chrono::seconds(60);
    auto finished = platform::run_to_end(command);
    EXPECT_TRUE(finished) << finished.error().message;
    return finished ? *finished : platform::Finished{255, {}, {}};
}

bool runs(const TempDir& notes, const std::string& name) {
    std::ifstream file(notes / name);
    pid_t pid = 0;
    file >> pid;
    const auto process = read_process(pid);
    return pid > 0 && process && !process->ended();
}

// What a test leaves running ends when the test ends, before the next test starts, and is named:
// a process that went to the guard when its parent ended (asked with SIGTERM, then killed), and a
// child of the test process's own.
TEST(TestGuard, WhatATestLeavesRunningEndsWithTheTest) {
    TempDir notes;
    const auto ran = run_leaver(notes, "Leaves.A*:Leaves.Nothing*");
    EXPECT_EQ(ran.exit_code, 0u) << ran.output << ran.error;
    for (const char* left : {"AnOrphanDeafToSigterm", "AChildOfItsOwn"}) {
        const std::string line = "[ LEFTOVER ] Leaves." + std::string(left) +
                                 " left processes running; they were killed: ";
        EXPECT_NE(ran.error.find(line + "sleep ("), std::string::npos) << ran.error;
    }
    EXPECT_EQ(ran.error.find("[ LEFTOVER ] Leaves.Nothing"), std::string::npos) << ran.error;
    EXPECT_FALSE(runs(notes, "orphan"));
    EXPECT_FALSE(runs(notes, "child"));
}

// What ran before a test started, a process its whole suite shares, stays while the suite's
// tests run.
TEST(TestGuard, LeavesBeWhatRanBeforeTheTestStarted) {
    TempDir notes;
    const auto ran = run_leaver(notes, "Shares.*");
    EXPECT_EQ(ran.exit_code, 0u) << ran.output << ran.error;
    EXPECT_EQ(ran.error.find("LEFTOVER"), std::string::npos) << ran.error;
}

// The guard ends as the test process does: with its status, or by its signal.
TEST(TestGuard, EndsAsItsTestsDo) {
    TempDir notes;
    EXPECT_EQ(run_leaver(notes, "Leaves.NothingOfTheTestsBeforeRuns").exit_code, 1u);
    EXPECT_EQ(run_leaver(notes, "Leaves.EndsBySignal").exit_code, 128u + SIGABRT);
}

}  // namespace
}  // namespace tovrin::test_support
