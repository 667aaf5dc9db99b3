#include "common/sodium.hpp"

#include <sodium.h>

namespace tovrin::sodium {

bool ensure_initialized() {
    // sodium_init is itself safe to call repeatedly; the static keeps the answer.
    static const bool initialized = sodium_init() >= 0;
    return initialized;
}

}  // namespace tovrin::sodium
