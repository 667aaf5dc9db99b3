#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"
#include "platform/platform.hpp"

namespace tovrin::shell {

// The shell's path facility: the application's per-user folders, each a known folder joined with
// the application identifier. Paths are computed anew on every call.
class AppPaths {
  public:
    using FolderLookup = std::function<Result<std::filesystem::path>(platform::KnownFolder)>;

    explicit AppPaths(std::string identifier, FolderLookup lookup = platform::known_folder);

    const std::string& identifier() const { return identifier_; }

    // The roaming application data folder joined with the identifier.
    Result<std::filesystem::path> app_data_dir() const;
    // The local application data folder joined with the identifier.
    Result<std::filesystem::path> app_local_data_dir() const;

  private:
    Result<std::filesystem::path> folder(platform::KnownFolder which) const;

    std::string identifier_;
    FolderLookup lookup_;
};

}  // namespace tovrin::shell
