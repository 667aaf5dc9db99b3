/*
 * Computes the application's per-user folders and its resource directory through the lookups it
 * was given. folder() asks the folder lookup for a known folder and appends the identifier, while
 * resource_dir() just calls the resource lookup. Lookup failures pass through unchanged, and no
 * directory is created or checked.
 */
#include "common/app_paths.hpp"

namespace tovrin {

AppPaths::AppPaths(std::string identifier, FolderLookup lookup, ResourceLookup resources)
    : identifier_(std::move(identifier)),
      lookup_(std::move(lookup)),
      resources_(std::move(resources)) {}

Result<std::filesystem::path> AppPaths::app_data_dir() const {
    return folder(platform::KnownFolder::roaming_app_data);
}

Result<std::filesystem::path> AppPaths::app_local_data_dir() const {
    return folder(platform::KnownFolder::local_app_data);
}

Result<std::filesystem::path> AppPaths::resource_dir() const {
    return resources_();
}

Result<std::filesystem::path> AppPaths::executable_dir() {
    auto executable = platform::own_executable_path();
    if (!executable) {
        return std::unexpected(executable.error());
    }
    return executable->parent_path();
}

Result<std::filesystem::path> AppPaths::folder(platform::KnownFolder which) const {
    auto base = lookup_(which);
    if (!base) {
        return std::unexpected(base.error());
    }
    return *base / identifier_;
}

}  // namespace tovrin
