#pragma once

#include <atomic>

namespace tovrin::node_checks {

// Set by the command that cancels node checks and by the clean-up at exit; cleared by each new
// run at its start; read by a run before each group of servers and by each check in flight.
inline std::atomic<bool> NODE_CHECKS_CANCELLED{false};

}  // namespace tovrin::node_checks
