#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/app_paths.hpp"

namespace tovrin::test_support {

// A fresh directory under the system's temporary folder, removed with everything in it when the
// object goes in the process that made it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
    pid_t owner_;  // the process that made it
};

// Writes bytes to a file, creating its parent directories; fails the test on error.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The whole content of a file; fails the test if it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

// Application paths whose roaming and local folders are `<root>/roaming` and `<root>/local`, and
// whose resource directory is `<root>/app`.
AppPaths paths_under(const std::filesystem::path& root);

}  // namespace tovrin::test_support
