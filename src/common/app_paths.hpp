#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tovrin {

// The path facility: the application's per-user folders, each a known folder joined with
// the application identifier, and the resource directory. Paths are computed anew on every call.
class AppPaths {
  public:
    using FolderLookup = std::function<Result<std::filesystem::path>(platform::KnownFolder)>;
    using ResourceLookup = std::function<Result<std::filesystem::path>()>;

    explicit AppPaths(std::string identifier, FolderLookup lookup = platform::known_folder,
                      ResourceLookup resources = executable_dir);

    const std::string& identifier() const { return identifier_; }

    // The roaming application data folder joined with the identifier.
    Result<std::filesystem::path> app_data_dir() const;
    // The local application data folder joined with the identifier.
    Result<std::filesystem::path> app_local_data_dir() const;
    // The directory that holds the shipped resources: for an installed program, the directory of
    // the running executable.
    Result<std::filesystem::path> resource_dir() const;

    // The directory of the running executable.
    static Result<std::filesystem::path> executable_dir();

  private:
    Result<std::filesystem::path> folder(platform::KnownFolder which) const;

    std::string identifier_;
    FolderLookup lookup_;
    ResourceLookup resources_;
};

}  // namespace tovrin
