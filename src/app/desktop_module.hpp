#pragma once

// The desktop application is a program module beside the executable, loaded by the executable's
// entry once it knows it is not a node-probe process. A probe process is the same executable, and
// it starts its core without loading the window and web-view libraries, which cost far more to
// load than the probe's whole work.

#include <string_view>

namespace tovrin::app {

// The module's file stem; the platform gives its file name ("quelmoravpn-desktop.so" on Linux).
inline constexpr std::string_view DESKTOP_MODULE_STEM = "quelmoravpn-desktop";

// The module's one export: runs the desktop application and gives the process's exit status.
inline constexpr const char* DESKTOP_ENTRY_NAME = "tovrin_desktop_main";
using DesktopEntry = int (*)();

}  // namespace tovrin::app

// Defined by the module (src/app/desktop_module.cpp, or the test hooks' entry in test builds).
extern "C" [[gnu::visibility("default")]] int tovrin_desktop_main();
