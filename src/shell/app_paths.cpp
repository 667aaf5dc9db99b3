/*
 * Joins a known folder, found through the injected lookup, with the application identifier, giving
 * for example "<roaming folder>/<identifier>". A lookup failure is passed on unchanged.
 */
#include "shell/app_paths.hpp"

namespace tovrin::shell {

AppPaths::AppPaths(std::string identifier, FolderLookup lookup)
    : identifier_(std::move(identifier)), lookup_(std::move(lookup)) {}

Result<std::filesystem::path> AppPaths::app_data_dir() const {
    return folder(platform::KnownFolder::roaming_app_data);
}

Result<std::filesystem::path> AppPaths::app_local_data_dir() const {
    return folder(platform::KnownFolder::local_app_data);
}

Result<std::filesystem::path> AppPaths::folder(platform::KnownFolder which) const {
    auto base = lookup_(which);
    if (!base) {
        return std::unexpected(base.error());
    }
    return *base / identifier_;
}

}  // namespace tovrin::shell
