#pragma once

// Every process a test starts ends with the test, whatever the code under test does (Linux).
//
// A test executable (its main is test_main.cpp) starts as the guard: a child subreaper that starts
// the executable again, with the same arguments, as the process that runs the tests, and ends
// with its status. A process the tests start and then lose (a daemon, a helper whose parent
// ended, one left behind by a launcher that ended too early) comes to the guard, not to the
// system's first process, and the guard collects it as soon as it ends.
//
// At the end of each test both sides end what the test left running:
// - the test process ends its own children that were not there when the test started (a child
//   whose Process object a failed assertion dropped, say);
// - the guard then ends the processes that came to it during the test and still run.
// Each is asked with SIGTERM and killed with SIGKILL a second later, as processes of their own
// are (process_ending.hpp), and a line on the error stream names them. What was running when the
// test started stays (a display a whole suite shares, started in SetUpTestSuite); once the tests
// have ended the guard ends whatever is left below it.
//
// TOVRIN_TEST_GUARD_FD=none in the environment runs the tests without the guard (for a
// debugger); the test process still ends its own children after each test.

#include <optional>

namespace tovrin::test_support {

// In the guard: starts the test process, looks after it and returns its exit status (a test
// process ended by a signal ends the guard by the same signal). Nothing in the test process
// itself (and in a death test's child, or when tests are only listed): the caller runs the tests.
std::optional<int> run_test_guard(int argc, char** argv);

// Registers, with GoogleTest's listeners, the ending of what each test leaves running.
void end_what_each_test_leaves();

}  // namespace tovrin::test_support
