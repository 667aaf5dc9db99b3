// The main of every test executable made with tovrin_test(): GoogleTest's own, run under the
// guard of test_guard.hpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_guard.hpp"

int main(int argc, char** argv) {
    if (const auto status = tovrin::test_support::run_test_guard(argc, argv)) {
        return *status;
    }
    testing::InitGoogleMock(&argc, argv);
    tovrin::test_support::end_what_each_test_leaves();
    return RUN_ALL_TESTS();
}
