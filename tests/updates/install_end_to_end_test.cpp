// The whole road of an update in a child process that ends as the application would: the
// installer, a signed stand-in that writes what it saw, runs after the tunnel is down, and the
// program ends with exit status 0 having given its single-instance guard up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/platform.hpp"
#include "shell/gtk/single_instance.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_layout.hpp"

namespace tovrin::updates {
namespace {

namespace fs = std::filesystem;

TEST(UpdateInstallEndToEnd, TheInstallerRunsWithTheTunnelDownAndTheProgramEnds) {
    test_support::WindowsLayout layout;
    test_support::TempDir dir;
    fs::create_directories(layout.runtime_dir());
    fs::copy_file(fs::path(TOVRIN_FIXTURES_DIR) / "controller" / "windows-vpn.json",
                  layout.runtime_dir() / "windows-vpn.json");
    fs::create_directories(dir / "instance");
    fs::create_directories(dir / "temp");

    // The installer: writes its arguments, whether the tunnel's PID file is there, and whether
    // it leads a session of its own.
    const fs::path marker = dir / "marker";
    const std::string installer =
        "#!/bin/sh\n"
        "{ echo \"arguments: $*\"\n"
        "  if [ -e '" +
        (layout.runtime_dir() / "windows-vpn.pid").string() +
        "' ]; then\n"
        "    echo 'tunnel: up'; else echo 'tunnel: down'; fi\n"
        "  if [ -e '" +
        layout.adapter_marker().string() +
        "' ]; then\n"
        "    echo 'adapter: there'; else echo 'adapter: gone'; fi\n"
        "  if [ \"$(awk '{print $6}' /proc/$$/stat)\" = \"$$\" ]; then\n"
        "    echo 'session: own'; else echo 'session: shared'; fi\n"
        "} > '" +
        marker.string() +
        ".tmp'\n"
        "mv '" +
        marker.string() + ".tmp' '" + marker.string() + "'\n";
    const test_support::TestSigner signer;

    test_support::HttpsServer server;
    server.server().Get("/setup.exe", [&](const auto&, auto& res) {
        res.set_content(installer, "application/octet-stream");
    });
    server.server().Get("/latest.json", [&](const auto&, auto& res) {
        res.set_content(R"({"version":"0.3.0","notes":"Новое","platforms":{"windows-x86_64":{)"
                        R"("url":")" +
                            server.url("/setup.exe") + R"(","signature":")" +
                            signer.signature(installer) + R"("}}})",
                        "application/json");
    });
    server.start();

    platform::Command helper;
    helper.program = TOVRIN_INSTALL_HELPER;
    helper.arguments = {layout.root().string(),
                        server.url("/latest.json"),
                        test_support::TestAuthority::get().ca_file().string(),
                        signer.pubkey(),
                        (dir / "instance").string(),
                        (dir / "temp").string()};
    helper.output = platform::Stdio::pipe;
    auto finished = platform::run_to_end(helper);
    ASSERT_TRUE(finished) << finished.error().message;
    EXPECT_EQ(finished->exit_code, 0u) << finished->output;
    EXPECT_NE(finished->output.find("tunnel up\ncheck: available -\ndownload: ready -\n"),
              std::string::npos)
        << finished->output;

    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(marker); }));
    EXPECT_EQ(test_support::read_bytes(marker),
              "arguments: passive\ntunnel: down\nadapter: gone\nsession: own\n");

    // The package went into a private directory of its own.
    std::vector<fs::path> made;
    for (const auto& entry : fs::directory_iterator(dir / "temp")) {
        made.push_back(entry.path());
    }
    ASSERT_EQ(made.size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(made[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(test_support::read_bytes(made[0] / "tovrin-vpn-setup.exe"), installer);

    // The stop was logged, and the guard was given up before the end: its socket is gone and
    // the lock is free.
    EXPECT_NE(test_support::read_bytes(layout.runtime_dir() / "health-events.jsonl")
                  .find("\"event\":\"stopped\""),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "instance" / "instance.sock"));
    shell::gtk::SingleInstanceOptions options;
    options.directory = dir / "instance";
    options.connect_window = std::chrono::milliseconds(0);
    auto guard = shell::gtk::SingleInstanceGuard::acquire(options, {{"test"}, "/"});
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->role(), shell::gtk::SingleInstanceGuard::Role::primary);
}

}  // namespace
}  // namespace tovrin::updates
