#pragma once

// What the updater component's install needs of the operating system: a private place for the
// package, a start of the installer that outlives this process, and the immediate end of the
// process. posix/ implements it on Linux; a Windows implementation takes the same interface.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tovrin::shell::updater {

class InstallPlatform {
  public:
    virtual ~InstallPlatform() = default;

    // Makes a fresh directory under `parent` that only this user may enter (0700 on Linux) and
    // writes `bytes` into the file `name` in it, flushed to disk, readable, writable and
    // runnable by this user only. Gives the file's path.
    virtual Result<std::filesystem::path> write_private_file(const std::filesystem::path& parent,
                                                             std::string_view name,
                                                             std::string_view bytes) = 0;

    // Starts the installer detached from this process (a session of its own, no console
    // window, standard streams on nothing, no descriptor of this process), in the install mode
    // of the configuration, and does not wait for it. Fails when it could not be started.
    virtual Result<> start_installer(const std::filesystem::path& installer,
                                     std::string_view install_mode) = 0;

    // Ends the process at once with `status`, without running any destructor or exit handler.
    // The system's implementation never returns.
    virtual void end_process(int status) = 0;

    static InstallPlatform& system();
};

}  // namespace tovrin::shell::updater
