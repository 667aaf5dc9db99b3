#include "support/windows_layout.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/json.hpp"
#include "platform/platform.hpp"

namespace tovrin::test_support {

namespace {

namespace fs = std::filesystem;

// The parent directories are made first because create_symlink does not make them, and it throws
// if `place` already exists, so each layout needs a fresh directory.
void link_standin(std::string_view name, const fs::path& place) {
    fs::create_directories(place.parent_path());
    fs::create_symlink(fs::path(TOVRIN_STANDINS_DIR) / name, place);
}

// Keeps an unset variable (nullopt) apart from one set to the empty string, so the destructor can
// restore either state exactly.
std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// nullopt unsets the variable instead of setting it empty, mirroring get_env.
void put_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

// The initializers run before the body changes the variables, so they save the values from
// outside; dir_ is declared first, so root() is ready before the body uses it.
WindowsLayout::WindowsLayout()
    : saved_system_root_(get_env("SystemRoot")), saved_path_(get_env("PATH")) {
    link_standin("powershell.exe", elevated_powershell());
    link_standin("powershell.exe", bin_dir() / "powershell.exe");
    link_standin("tasklist", bin_dir() / "tasklist");
    link_standin("sing-box.exe", windows_resources() / "sing-box.exe");
    link_standin("xray.exe", windows_resources() / "xray.exe");
    link_standin("windows-vpn.ps1", windows_resources() / "windows-vpn.ps1");
    fs::create_directories(local_data_dir());
    fs::create_directories(root() / "Roaming");

    put_env("SystemRoot", system_root().string());
    // bin comes first so tasklist and powershell.exe are found there; with PATH "/usr/local/bin"
    // this gives "<root>/bin:/usr/local/bin", and with PATH unset "<root>/bin:/usr/bin:/bin".
    put_env("PATH", bin_dir().string() + ":" + saved_path_.value_or("/usr/bin:/bin"));
}

// The destructor body runs before dir_ is destroyed, so the variables are restored before the
// directory goes.
WindowsLayout::~WindowsLayout() {
    put_env("SystemRoot", saved_system_root_);
    put_env("PATH", saved_path_);
}

AppPaths WindowsLayout::paths() const {
    return paths_at(root());
}

// Static, so a child process that knows only the root can rebuild the same paths; the roaming
// folder maps to "Roaming" and every other known folder to "Local Data".
AppPaths WindowsLayout::paths_at(const fs::path& root) {
    const fs::path resources = root / "Программы" / "Tovrin VPN";
    return AppPaths(
        "com.quelmora.vpn",
        [root](platform::KnownFolder folder) {
            return Result<fs::path>(root / (folder == platform::KnownFolder::roaming_app_data
                                                ? "Roaming"
                                                : "Local Data"));
        },
        [resources] { return Result<fs::path>(resources); });
}

fs::path WindowsLayout::elevated_powershell() const {
    return system_root() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

fs::path WindowsLayout::resource_dir() const {
    return *paths().resource_dir();
}

fs::path WindowsLayout::windows_resources() const {
    return resource_dir() / "resources" / "windows";
}

fs::path WindowsLayout::controller_script() const {
    return windows_resources() / "windows-vpn.ps1";
}

fs::path WindowsLayout::runtime_dir() const {
    return local_data_dir() / "com.quelmora.vpn" / "runtime";
}

// For example, bin/tasklist gets bin/tasklist.fake.json.
void WindowsLayout::control(const fs::path& program, std::string_view json) const {
    fs::path file = program;
    file += ".fake.json";
    // Put in place whole: a running stand-in reads it again at any moment.
    fs::path temporary = file;
    // The temporary file sits in the same directory, so the rename replaces the control file
    // without crossing file systems.
    temporary += ".tmp";
    write_bytes(temporary, json);
    fs::rename(temporary, file);
}

fs::path WindowsLayout::adapter_marker() const {
    return system_root() / "standin-network" / "TovrinVPN";
}

// A port is returned only when the record is a JSON object whose pid fits in 32 bits and names a
// live process and whose port lies in 1..65535, so a record left by a core that has ended gives
// nothing.
std::optional<std::uint16_t> WindowsLayout::tunnel_proxy_port() const {
    auto text = platform::read_file(windows_resources() / "sing-box.exe.tunnel.json");
    if (!text) {
        return std::nullopt;
    }
    auto record = json::parse_strict(*text);
    if (!record || !record->value.is_object()) {
        return std::nullopt;
    }
    const auto pid = json::as_unsigned(record->value.value("pid", json::Value()));
    const auto port = json::as_unsigned(record->value.value("port", json::Value()));
    if (!pid || !port || *pid > UINT32_MAX || *port == 0 || *port > 65535 ||
        !platform::is_process_alive(static_cast<std::uint32_t>(*pid))) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(*port);
}

// The same directory that link_standin links from.
fs::path WindowsLayout::standin_program(std::string_view name) {
    return fs::path(TOVRIN_STANDINS_DIR) / name;
}

}  // namespace tovrin::test_support
