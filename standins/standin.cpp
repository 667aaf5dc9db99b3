#include "standin.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"

namespace tovrin::standins {

// A name with a slash is made absolute against the working directory. Otherwise each PATH element
// is tried in order, an empty one meaning the working directory: PATH "/usr/bin::/bin" with
// "tasklist" tries /usr/bin/tasklist, ./tasklist, /bin/tasklist. With no match the bare name comes
// back, relative.
std::filesystem::path invoked_path(const char* argv0) {
    const std::string name = argv0 == nullptr ? "" : argv0;
    if (name.find('/') != std::string::npos) {
        return std::filesystem::absolute(name);
    }
    const std::string path = platform::environment_variable("PATH").value_or("");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        // For the last element end is npos, and substr clamps the wrapped length to the rest of
        // the string.
        const std::string dir = path.substr(start, end - start);
        const std::filesystem::path candidate =
            std::filesystem::path(dir.empty() ? "." : dir) / name;
        std::error_code error;
        // The error_code overload makes an unreadable directory count as no match instead of
        // throwing.
        if (std::filesystem::is_regular_file(candidate, error)) {
            return std::filesystem::absolute(candidate);
        }
        if (end == std::string::npos) {
            return name;
        }
        start = end + 1;
    }
}

json::Value control(const std::filesystem::path& invoked) {
    std::filesystem::path file = invoked;
    file += ".fake.json";
    auto text = platform::read_regular_file(file, CONTROL_FILE_LIMIT);
    if (!text) {
        // No file at all is silent; other read failures are reported and still give an empty
        // object.
        if (text.error().kind != ErrorKind::not_found) {
            std::cerr << file.string() << ": " << text.error().message << "; ignored\n";
        }
        return json::Value::object();
    }
    auto document = json::parse_strict(*text);
    if (!document || !document->value.is_object()) {
        std::cerr << file.string() << ": not a JSON object; ignored\n";
        return json::Value::object();
    }
    return document->value;
}

std::optional<std::string> control_text(const json::Value& control, std::string_view key) {
    const auto it = control.find(key);
    if (it == control.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::uint64_t> control_number(const json::Value& control, std::string_view key) {
    const auto it = control.find(key);
    if (it == control.end()) {
        return std::nullopt;
    }
    return json::as_unsigned(*it);
}

bool control_flag(const json::Value& control, std::string_view key) {
    const auto it = control.find(key);
    return it != control.end() && it->is_boolean() && it->get<bool>();
}

bool write_whole(const std::filesystem::path& target, std::string_view bytes) {
    std::filesystem::path temporary = target;
    temporary += ".standin-" + std::to_string(platform::current_process_id()) + ".tmp";
    auto file = platform::WritableFile::create(temporary);
    if (!file || !file->write(bytes) || !file->close()) {
        return false;
    }
    return platform::rename_replacing(temporary, target).has_value();
}

Result<> clear_name(const std::filesystem::path& path) {
    std::error_code error;
    // std::filesystem::remove takes a link itself and a directory only when it is empty.
    if (std::filesystem::remove(path, error) || !error) {
        return {};
    }
    if (error != std::errc::directory_not_empty) {
        return fail(error.message());
    }
    const std::string aside_stem =
        path.filename().string() + ".aside-" + std::to_string(platform::current_process_id()) + "-";
    // "cache" is tried as cache.aside-4242-1, then -2, and so on; RENAME_NOREPLACE fails with
    // EEXIST on a taken name, which moves on to the next number.
    for (int n = 1; n <= 1000; ++n) {
        const std::filesystem::path aside = path.parent_path() / (aside_stem + std::to_string(n));
        // Never onto anything that stands there already, an empty directory included.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return {};
        }
        if (errno != EEXIST) {
            return fail(std::generic_category().message(errno));
        }
    }
    return fail("no free name beside " + path.string());
}

void sleep_ms(std::uint64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::optional<std::filesystem::path> adapter_marker() {
    const auto root = platform::environment_variable("SystemRoot");
    // An empty SystemRoot is treated as unset, so no path relative to the working directory comes
    // out.
    if (!root || root->empty()) {
        return std::nullopt;
    }
    return std::filesystem::path(*root) / "standin-network" / "TovrinVPN";
}

int run_catching(std::string_view who, int (*entry)(int, char**), int argc, char** argv) {
    try {
        return entry(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << who << ": " << error.what() << "\n";
    } catch (...) {
        std::cerr << who << ": unexpected failure\n";
    }
    return 1;
}

}  // namespace tovrin::standins
