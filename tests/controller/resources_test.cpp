/*
 * Checks the Windows controller's file helpers, using POSIX stat and chmod to inspect permissions.
 * It covers the timing defaults, how display_path rewrites extended-length paths, how
 * resolve_windows_resources finds the three shipped files and makes the runtime directory
 * owner-only, and how activate_config_file swaps a prepared configuration into place. Each
 * resolver test builds a fresh temporary tree with install, then damages or relinks one part
 * before resolving. The failure cases pass AppPaths lookups that fail on demand, so each error
 * message can be compared exactly.
 */
#include "controller/windows/resources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/timings.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// A root with the three shipped files under app/resources/windows.
void install(const fs::path& root) {
    // All three files get the same contents; no test below reads these bytes back.
    for (const char* name : {"sing-box.exe", "xray.exe", "windows-vpn.ps1"}) {
        write_bytes(root / "app" / "resources" / "windows" / name, "binary");
    }
}

// Masks st_mode with 07777 so the file-type bits drop out: a directory with mode 040700 yields
// 0700. If stat fails, the failure is recorded and the zero-initialised info gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// Pins every default, so a change to any of them fails here first. Readiness waits up to 600
// attempts × 50 ms = 30 s.
TEST(Timings, DefaultsAreTheProductValues) {
    using namespace std::chrono_literals;
    const timings::Controller controller;
    EXPECT_EQ(controller.readiness_attempts, 600u);
    EXPECT_EQ(controller.readiness_interval, 50ms);
    EXPECT_EQ(controller.request_deadline, 15s);
    EXPECT_EQ(controller.request_lock_retry, 10ms);
    EXPECT_EQ(controller.request_file_poll, 20ms);
    EXPECT_EQ(controller.reply_poll, 50ms);
    EXPECT_EQ(controller.update_stop_deadline, 6s);
    EXPECT_EQ(controller.update_stop_pause, 200ms);
}

TEST(DisplayPath, DropsTheExtendedLengthPrefix) {
    struct Case {
        std::string path;
        std::string text;
    };
    // The plain prefix is four characters and the UNC prefix eight. The UNC prefix becomes a
    // double backslash, so `\\?\UNC\srv\share\f` gives `\\srv\share\f`. A bare prefix gives the
    // empty string, and paths without a prefix, POSIX ones included, pass through unchanged.
    const Case cases[] = {
        {R"(\\?\UNC\srv\share\f)", R"(\\srv\share\f)"},
        {R"(\\?\C:\Apps\f)", R"(C:\Apps\f)"},
        {R"(C:\Apps\f)", R"(C:\Apps\f)"},
        {R"(\\?\unc\srv)", R"(unc\srv)"},  // only the four-character prefix matches
        {R"(\\?\)", ""},
        {R"(\\?\UNC\)", R"(\\)"},
        {"/home/u/Tovrin VPN/x", "/home/u/Tovrin VPN/x"},
        {"/a/\xFF\xFEz", "/a/\xEF\xBF\xBD\xEF\xBF\xBDz"},  // not UTF-8: U+FFFD per byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(display_path(c.path), c.text) << c.path;
    }
}

TEST(ResolveWindowsResources, FindsTheFilesAndCreatesAPrivateRuntimeDirectory) {
    TempDir dir;
    install(dir.path());
    const auto resources = resolve_windows_resources(test_support::paths_under(dir.path()));
    ASSERT_TRUE(resources.has_value()) << resources.error().message;

    const fs::path shipped = dir / "app" / "resources/windows";
    const fs::path runtime = dir / "local" / "com.quelmora.vpn" / "runtime";
    // The expected fields, in order: the three shipped files, the runtime directory, and the
    // bridge and tunnel configuration paths inside that directory.
    EXPECT_EQ(*resources,
              (WindowsResources{
                  shipped / "sing-box.exe", shipped / "xray.exe", shipped / "windows-vpn.ps1",
                  runtime, runtime / "windows-xray-bridge.json", runtime / "windows-vpn.json"}));
    EXPECT_TRUE(fs::is_directory(runtime));
    // 0700 lets only the owner read, write or enter the directory.
    EXPECT_EQ(mode_of(runtime), 0700u);

    // Again, with the directory there and opened up meanwhile: no error, private again.
    ::chmod(runtime.c_str(), 0755);
    ASSERT_TRUE(resolve_windows_resources(test_support::paths_under(dir.path())).has_value());
    EXPECT_EQ(mode_of(runtime), 0700u);
}

// Each case either damages a freshly installed tree or makes one lookup fail, then expects
// resolution to fail with this exact message.
TEST(ResolveWindowsResources, Failures) {
    const fs::path shipped = fs::path("app") / "resources" / "windows";
    struct Case {
        const char* name;
        void (*damage)(const fs::path& root);
        bool resources_unknown;
        bool local_unknown;
        std::string message;
    };
    const std::string incomplete = "Приложение установлено не полностью. Скачайте его заново.";
    const Case cases[] = {
        {"xray is a directory",
         [](const fs::path& root) {
             fs::remove(root / "app/resources/windows/xray.exe");
             fs::create_directory(root / "app/resources/windows/xray.exe");
         },
         false, false, incomplete},
        {"no controller script",
         [](const fs::path& root) { fs::remove(root / "app/resources/windows/windows-vpn.ps1"); },
         false, false, incomplete},
        {"core is a dangling link",
         [](const fs::path& root) {
             fs::remove(root / "app/resources/windows/sing-box.exe");
             fs::create_symlink(root / "nowhere", root / "app/resources/windows/sing-box.exe");
         },
         false, false, incomplete},
        {"a file named runtime",
         [](const fs::path& root) {
             // A regular file where the runtime directory belongs makes directory creation fail;
             // the expected message ends with the system's error text.
             write_bytes(root / "local" / "com.quelmora.vpn" / "runtime", "");
         },
         false, false, "Не удалось создать каталог VPN: File exists"},
        {"no resource directory", [](const fs::path&) {}, true, false,
         "Не удалось найти ядро VPN: no executable"},
        {"no local data directory", [](const fs::path&) {}, false, true,
         "Не удалось найти каталог приложения: no folder"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        install(dir.path());
        c.damage(dir.path());
        const fs::path& root = dir.path();
        // These paths are built by hand so a lookup can fail per case. Local app data maps to
        // root/local, any other known folder to root/roaming, and the resource base to root/app.
        const AppPaths paths(
            "com.quelmora.vpn",
            [&](platform::KnownFolder folder) -> Result<fs::path> {
                if (folder == platform::KnownFolder::local_app_data && c.local_unknown) {
                    return fail("no folder");
                }
                return root /
                       (folder == platform::KnownFolder::local_app_data ? "local" : "roaming");
            },
            [&]() -> Result<fs::path> {
                if (c.resources_unknown) {
                    return fail("no executable");
                }
                return root / "app";
            });
        const auto resources = resolve_windows_resources(paths);
        // ASSERT stops the test at the first case that unexpectedly succeeds, because reading
        // error() on a success would be invalid.
        ASSERT_FALSE(resources.has_value()) << c.name;
        EXPECT_EQ(resources.error().message, c.message) << c.name;
    }
}

// A link to a regular file elsewhere is accepted, unlike the dangling link in the failure cases,
// so the check follows links instead of refusing them.
TEST(ResolveWindowsResources, AShippedFileMayBeALink) {
    TempDir dir;
    install(dir.path());
    const fs::path core = dir / "app/resources/windows/sing-box.exe";
    fs::rename(core, dir / "real-core");
    fs::create_symlink(dir / "real-core", core);
    EXPECT_TRUE(resolve_windows_resources(test_support::paths_under(dir.path())).has_value());
}

TEST(ActivateConfigFile, ReplacesInOneStepAndKeepsThePreviousOnFailure) {
    // The expected backup name is built from this process id; the test uses it to predict and then
    // check the backup file.
    const std::string pid = std::to_string(platform::current_process_id());
    struct Case {
        const char* name;
        bool target;    // a previous configuration exists
        bool prepared;  // the new file exists
        bool leftover;  // a backup name from an earlier run with this id
        std::string target_after;
        std::string error;
    };
    const Case cases[] = {
        {"replace", true, true, false, "new", ""},
        {"first configuration", false, true, false, "new", ""},
        {"leftover backup goes", false, true, true, "new", ""},
        {"prepared missing", true, false, false, "old",
         "Не удалось активировать конфигурацию: No such file or directory"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path target = dir / "windows-vpn.json";
        const fs::path prepared = dir / "windows-vpn.json.tmp";
        const fs::path backup = dir / ("windows-vpn.backup." + pid);
        if (c.target) {
            write_bytes(target, "old");
        }
        if (c.prepared) {
            write_bytes(prepared, "new");
        }
        if (c.leftover) {
            write_bytes(backup, "ancient");
        }
        const auto activated = activate_config_file(prepared, target);
        EXPECT_EQ(activated.has_value(), c.error.empty()) << c.name;
        if (!activated) {
            EXPECT_EQ(activated.error().message, c.error) << c.name;
        }
        // On failure the target still holds "old", as the prepared-missing case shows.
        EXPECT_EQ(read_bytes(target), c.target_after) << c.name;
        // In every case, success or failure, neither the backup nor the prepared file may remain
        // afterwards.
        EXPECT_FALSE(fs::exists(backup)) << c.name;
        EXPECT_FALSE(fs::exists(prepared)) << c.name;
    }
}

}  // namespace
}  // namespace tovrin::controller
