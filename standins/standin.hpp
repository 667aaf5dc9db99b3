#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/json.hpp"

// What the stand-ins of the Windows programs share: where each one stands, its control file, and
// writing a file so that it appears whole.
namespace tovrin::standins {

// The path this program was started under (not where the file it runs from lies, which a link
// may hide): argv[0] as given when it names a directory, otherwise the first match on PATH.
std::filesystem::path invoked_path(const char* argv0);

// The control file `<invoked path>.fake.json`, by which a test fixes how the stand-in behaves:
// an object, or an empty object when there is no such file. A file that is not a JSON object (or
// not a regular file of at most CONTROL_FILE_LIMIT bytes) is reported on the error stream and
// ignored.
json::Value control(const std::filesystem::path& invoked);
inline constexpr std::size_t CONTROL_FILE_LIMIT = std::size_t{1} << 20;

// The member `key` of a control object when it is of the asked type.
std::optional<std::string> control_text(const json::Value& control, std::string_view key);
std::optional<std::uint64_t> control_number(const json::Value& control, std::string_view key);
bool control_flag(const json::Value& control, std::string_view key);

// Writes `bytes` under a temporary name beside `target` and renames it into place, so that a
// reader finds either no file or the whole content. The temporary file is made new, whatever was
// left at its name: nothing is written through a link there.
bool write_whole(const std::filesystem::path& target, std::string_view bytes);

// Frees the name `path` of whatever stands there, as a name: a file, a link (never what it points
// to), a FIFO, a socket, a device node or an empty directory is removed. A directory that holds
// something is not the stand-in's to empty: it is moved aside whole, beside the name, to
// `<name>.aside-<pid>-<n>`, so that nothing in it is lost. Nothing at the name is no failure.
Result<> clear_name(const std::filesystem::path& path);

// The most a small file of the runtime directory (a PID file, a readiness record, a request) is
// read up to; read with platform::read_regular_file, which follows no link and never waits.
inline constexpr std::size_t SMALL_FILE_LIMIT = 4096;

void sleep_ms(std::uint64_t milliseconds);

// The file that stands for the tunnel's network adapter "TovrinVPN" and its routes while the
// tunnel is up: `$SystemRoot/standin-network/TovrinVPN`. Nothing without SystemRoot.
std::optional<std::filesystem::path> adapter_marker();

// Runs a stand-in's entry; what nothing in it caught ends the stand-in as a failed script ends:
// the message on the error stream after `who`, and exit code 1.
int run_catching(std::string_view who, int (*entry)(int, char**), int argc, char** argv);

}  // namespace tovrin::standins
