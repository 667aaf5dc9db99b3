#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace tovrin::files {

// The file operations that writing and replacing a file consist of. Each does what the platform
// does; tests override one to make that step fail, or to cut the program off there.
class FileOps {
  public:
    virtual ~FileOps() = default;

    virtual Result<platform::WritableFile> create(const std::filesystem::path& path);
    virtual Result<> write(platform::WritableFile& file, std::string_view bytes);
    virtual Result<> sync(platform::WritableFile& file);
    virtual Result<> rename_replacing(const std::filesystem::path& from,
                                      const std::filesystem::path& to);

    // The operations as the platform does them.
    static FileOps& system();
};

// Puts `prepared`, a file that is completely written and flushed to disk, in place of `target`
// in one rename. At every moment the name `target` refers either to the previous file or to the
// new one, whole, so neither a reader nor a crash can find it missing or half written. On failure
// `target` is untouched and `prepared` stays where it is; the error is the system's text.
Result<> activate_file(const std::filesystem::path& prepared, const std::filesystem::path& target,
                       FileOps& ops = FileOps::system());

// Removes a file if it is there; a failure to remove it is ignored.
void remove_quietly(const std::filesystem::path& path);

}  // namespace tovrin::files
