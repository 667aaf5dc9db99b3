#pragma once

#include <string_view>

namespace tovrin::shell {

// Whole-program tests follow the program through a trace: with the build option
// TOVRIN_TEST_HOOKS, and the environment variable TOVRIN_TEST_TRACE naming a file, each call
// appends one line to that file. Release builds compile this to nothing and read no environment.
void test_trace(std::string_view line);

// A test-only setting from the environment; always empty in release builds.
std::string_view test_setting(const char* name);

}  // namespace tovrin::shell
