/*
 * Starts the process. It ignores broken-pipe signals, ends with status 0 when the command line is
 * a node-probe one, and otherwise loads the desktop module from beside the executable and ends
 * with the status its entry returns. A module path that cannot be found, or a library or symbol
 * that cannot be loaded, prints a message to stderr and ends with status 101.
 */
#include "app/launcher.hpp"

#include <cstdio>
#include <string>

#include "app/desktop_module.hpp"
#include "node_checks/node_probe.hpp"
#include "platform/platform.hpp"

namespace tovrin::app {

Result<std::filesystem::path> desktop_module_path() {
    auto executable = platform::own_executable_path();
    if (!executable) {
        return std::unexpected(executable.error());
    }
    // For an executable at /opt/x/bin/app the module is looked for in /opt/x/bin, under the
    // platform's file name for the stem.
    return executable->parent_path() / platform::module_file_name(DESKTOP_MODULE_STEM);
}

void launch() {
    // A write to a pipe whose reader has gone is an error to handle, never the end of the program.
    platform::ignore_broken_pipe_signal();
    if (node_checks::probe_helper_main()) {
        platform::end_process(0);
    }
    auto path = desktop_module_path();
    Result<platform::ModuleFunction> entry =
        path ? platform::load_module_function(*path, DESKTOP_ENTRY_NAME)
             : Result<platform::ModuleFunction>(std::unexpected(path.error()));
    if (!entry) {
        // When the path itself could not be found there is no path to name, so the message shows
        // only the error.
        const std::string where = path ? " " + path->string() : std::string();
        std::fputs(("Tovrin VPN could not load its desktop module" + where + ": " +
                    entry.error().message + "\n")
                       .c_str(),
                   stderr);
        platform::end_process(101);
    }
    // The generic function pointer is cast to the entry's declared type, int with no arguments.
    const auto desktop_main = reinterpret_cast<DesktopEntry>(*entry);
    platform::end_process(desktop_main());
}

}  // namespace tovrin::app
