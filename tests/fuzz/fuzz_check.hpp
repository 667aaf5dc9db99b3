#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run when a property that must hold for every input does not: libFuzzer reports the
// input, and the corpus replay fails.
#define TOVRIN_FUZZ_CHECK(condition)                                                           \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)
