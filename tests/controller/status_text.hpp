#pragma once

#include <string>

#include "base/result.hpp"
#include "controller/windows/health.hpp"

namespace tovrin::controller {

// A status answer as text, so that a failed comparison shows what came.
inline std::string describe(const Result<VpnStatus>& result) {
    if (!result) {
        return "error: " + result.error().message;
    }
    return std::string(result->connected ? "connected: " : "not connected: ") + result->message;
}

}  // namespace tovrin::controller
