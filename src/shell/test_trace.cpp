/*
 * With TOVRIN_TEST_HOOKS set at build time, these functions append lines to the file named by
 * TOVRIN_TEST_TRACE and read test settings from the environment; without it, both do nothing and
 * return empty.
 */
#include "shell/test_trace.hpp"

#ifdef TOVRIN_TEST_HOOKS
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#endif

namespace tovrin::shell {

#ifdef TOVRIN_TEST_HOOKS

void test_trace(std::string_view line) {
    // Allocated once and never freed, so the mutex still exists for calls made during static
    // destruction.
    static std::mutex* mutex = new std::mutex;
    const char* path = std::getenv("TOVRIN_TEST_TRACE");
    if (path == nullptr || *path == '\0') {
        return;
    }
    std::lock_guard lock(*mutex);
    // The file is reopened in append mode on every call; if the open fails, the line is dropped
    // without any report.
    if (std::FILE* file = std::fopen(path, "ae")) {
        const std::string text = std::string(line) + "\n";
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

std::string_view test_setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string_view() : std::string_view(value);
}

#else

void test_trace(std::string_view) {}

std::string_view test_setting(const char*) {
    return {};
}

#endif

}  // namespace tovrin::shell
