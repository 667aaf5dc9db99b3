// Tests that leave processes running on purpose, run only by test_guard_test.cpp, which checks
// that the guard of every test executable ends them. Each notes the ids it left in a file of
// LEAVER_NOTES.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/process_ending.hpp"

namespace {

std::string notes() {
    const char* dir = std::getenv("LEAVER_NOTES");
    return dir == nullptr ? "/nonexistent" : dir;
}

// Whether the process of the id noted in `name` still runs.
bool still_runs(const std::string& name) {
    std::ifstream file(notes() + "/" + name);
    pid_t pid = 0;
    if (!(file >> pid) || pid <= 0) {
        ADD_FAILURE() << "nothing noted in " << name;
        return false;
    }
    const auto process = tovrin::test_support::read_process(pid);
    return process && !process->ended();
}

// A process in a session of its own whose parent ends at once, deaf to SIGTERM.
TEST(Leaves, AnOrphanDeafToSigterm) {
    ASSERT_EQ(std::system("setsid sh -c 'trap \"\" TERM; echo $$ >\"$LEAVER_NOTES/orphan\"; "
                          "exec sleep 1000' </dev/null >/dev/null 2>&1 &"),
              0);
    while (!std::ifstream(notes() + "/orphan").good()) {
        ::usleep(10000);
    }
}

// A child of the test process's own that nobody waits for.
TEST(Leaves, AChildOfItsOwn) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("sleep", "sleep", "1000", nullptr);
        ::_exit(127);
    }
    std::ofstream(notes() + "/child") << child << "\n";
}

// By the time the next test starts, both have ended.
TEST(Leaves, NothingOfTheTestsBeforeRuns) {
    EXPECT_FALSE(still_runs("orphan"));
    EXPECT_FALSE(still_runs("child"));
}

// A process that a whole suite shares, started before its tests and ended after them: the
// tests leave it be.
class Shares : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = ::fork();
        if (shared_ == 0) {
            ::execlp("sleep", "sleep", "1000", nullptr);
            ::_exit(127);
        }
        std::ofstream(notes() + "/shared") << shared_ << "\n";
    }
    static void TearDownTestSuite() {
        ::kill(shared_, SIGKILL);
        ::waitpid(shared_, nullptr, 0);
    }
    static pid_t shared_;
};
pid_t Shares::shared_ = 0;

TEST_F(Shares, AProcessWithTheFirstTest) {
    EXPECT_TRUE(still_runs("shared"));
}

TEST_F(Shares, AndStillWithTheSecond) {
    EXPECT_TRUE(still_runs("shared"));
}

TEST(Leaves, EndsBySignal) {
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

}  // namespace
