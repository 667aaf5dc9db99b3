#pragma once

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
// SystemRoot and PATH are set while the layout exists and restored afterwards.
class WindowsLayout {
  public:
    WindowsLayout();
    ~WindowsLayout();
    WindowsLayout(const WindowsLayout&) = delete;
    WindowsLayout& operator=(const WindowsLayout&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    AppPaths paths() const;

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

  private:
    TempDir dir_;
    std::optional<std::string> saved_system_root_;
    std::optional<std::string> saved_path_;
};

}  // namespace tovrin::test_support
