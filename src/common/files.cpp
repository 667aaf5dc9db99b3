/*
 * Forwards each FileOps step to the matching platform call, so a test subclass can fail or cut off
 * exactly one step. activate_file does all its work in one rename_replacing through the given ops.
 * remove_quietly deletes a path and discards any error, and a missing file is not treated as an
 * error.
 */
#include "common/files.hpp"

namespace tovrin::files {

Result<platform::WritableFile> FileOps::create(const std::filesystem::path& path) {
    return platform::WritableFile::create(path);
}

Result<> FileOps::write(platform::WritableFile& file, std::string_view bytes) {
    return file.write(bytes);
}

Result<> FileOps::sync(platform::WritableFile& file) {
    return file.sync();
}

Result<> FileOps::rename_replacing(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
    return platform::rename_replacing(from, to);
}

FileOps& FileOps::system() {
    static FileOps* ops = new FileOps();  // never destroyed: threads may use it until _exit
    return *ops;
}

Result<> activate_file(const std::filesystem::path& prepared, const std::filesystem::path& target,
                       FileOps& ops) {
    return ops.rename_replacing(prepared, target);
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace tovrin::files
