#pragma once

// The executable's entry: node-probe mode, or the desktop module.

#include <filesystem>

#include "base/result.hpp"

namespace tovrin::app {

// The desktop module's path: beside the running executable.
Result<std::filesystem::path> desktop_module_path();

// The process entry. A node-probe command line runs node-probe mode, before anything else, and the
// process ends with status 0. Any other command line loads the desktop module and ends with the
// status its entry gives; a module that cannot be loaded ends the process with status 101 and a
// message on the error stream.
[[noreturn]] void launch();

}  // namespace tovrin::app
