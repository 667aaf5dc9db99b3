#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_paths.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::test_support {

// The stand-ins of the Windows programs laid out as Windows would have them, in a fresh
// directory whose names hold spaces and Cyrillic letters:
//   Windows/System32/WindowsPowerShell/v1.0/powershell.exe   ($SystemRoot, the elevated one)
//   bin/powershell.exe, bin/tasklist                          (first on $PATH)
//   Программы/Tovrin VPN/resources/windows/{sing-box.exe, xray.exe, windows-vpn.ps1}
//                                                             (the resource directory)
//   Local Data/, Roaming/                                     (the known folders)
// While the stand-in controller runs a tunnel, Windows/standin-network/TovrinVPN stands for its
// network adapter, and resources/windows/sing-box.exe.tunnel.json names the port of the proxy
// its tunnel core serves in the TUN interface's place.
// SystemRoot and PATH are set while the layout exists and restored afterwards.
class WindowsLayout {
  public:
    WindowsLayout();
    ~WindowsLayout();
    WindowsLayout(const WindowsLayout&) = delete;
    WindowsLayout& operator=(const WindowsLayout&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    AppPaths paths() const;
    // The application paths of a layout made at `root`, for a child process of the test.
    static AppPaths paths_at(const std::filesystem::path& root);

    std::filesystem::path system_root() const { return root() / "Windows"; }
    std::filesystem::path elevated_powershell() const;
    std::filesystem::path bin_dir() const { return root() / "bin"; }
    std::filesystem::path resource_dir() const;
    std::filesystem::path windows_resources() const;  // resource_dir()/resources/windows
    std::filesystem::path controller_script() const;
    std::filesystem::path local_data_dir() const { return root() / "Local Data"; }
    std::filesystem::path runtime_dir() const;

    // Writes the control file `<program>.fake.json` of a stand-in, in one step.
    void control(const std::filesystem::path& program, std::string_view json) const;

    // The file that stands for the tunnel's adapter "TovrinVPN" while the tunnel is up
    // ($SystemRoot/standin-network/TovrinVPN).
    std::filesystem::path adapter_marker() const;
    // The port of the proxy that the running tunnel core serves in the TUN interface's place
    // (from sing-box.exe.tunnel.json beside it), or nothing while no tunnel core runs.
    std::optional<std::uint16_t> tunnel_proxy_port() const;
    // A program of the stand-ins' build directory, e.g. "tovrin-test-vpn-server".
    static std::filesystem::path standin_program(std::string_view name);

  private:
    TempDir dir_;
    std::optional<std::string> saved_system_root_;
    std::optional<std::string> saved_path_;
};

}  // namespace tovrin::test_support
