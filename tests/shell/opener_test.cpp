/*
 * Tests AppHandle::open_url through the opener plugin against an XDG setup kept inside the test's
 * temp directory. SetUp points GIO's user folders into that directory, gives it empty system
 * folders, unsets the session bus address and turns portals off, so the only https handler is one
 * a test writes. open builds an app context, shares it through an AppHandle, initializes the
 * plugin, then opens the URL.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell/gtk/plugins.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::shell::gtk {
namespace {

using namespace std::chrono_literals;

// The opener as the handle offers it, with the user's applications and defaults in a folder of
// the test. Each test runs in a process of its own, so GIO reads these folders afresh.
class OpenerTest : public ::testing::Test {
  protected:
    // Empty system data and config folders keep system-wide desktop entries and
    // default-application lists out of the lookup.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "empty");
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir_ / "empty").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (dir_ / "empty").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("GIO_USE_PORTALS", "0", 1);
    }

    Result<> open(const std::string& url) {
        auto context = build_app_context({});
        EXPECT_TRUE(context);
        runtime::MainQueue main;
        AppHandle app(std::make_shared<AppShared>(*std::move(context),
                                                  test_support::paths_under(dir_.path()),
                                                  StateRegistry{}, main, nullptr));
        auto plugin = opener_plugin();
        // The plugin must be initialized on the handle before open_url is called.
        EXPECT_TRUE(plugin->init(app));
        return app.open_url(url);
    }

    test_support::TempDir dir_;
};

TEST_F(OpenerTest, OpensTheAddressWithTheUsersDefaultBrowser) {
    const auto marker = dir_ / "opened";
    // The entry's Exec line writes its %u argument, the URL, into the marker file with printf, so
    // the test can read exactly what was opened.
    test_support::write_bytes(dir_ / "data/applications/recorder.desktop",
                              "[Desktop Entry]\nType=Application\nName=Recorder\n"
                              "Exec=sh -c 'printf %s \"$1\" > " +
                                  marker.string() +
                                  "' sh %u\n"
                                  "MimeType=x-scheme-handler/https;\n");
    // Makes recorder.desktop the default handler for https links.
    test_support::write_bytes(dir_ / "config/mimeapps.list",
                              "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n");

    const std::string url = "https://tovrinvpn.com/account";
    auto opened = open(url);
    ASSERT_TRUE(opened) << opened.error().message;
    // The recorder creates the file before it writes the address into it.
    const auto recorded = [&] {
        std::error_code error;
        return std::filesystem::file_size(marker, error) == url.size() && !error;
    };
    for (int i = 0; i < 1000 && !recorded(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(test_support::read_bytes(marker), url);
}

// With no handler configured, open_url fails and carries a non-empty reason.
TEST_F(OpenerTest, WithoutABrowserItFailsWithTheSystemsReason) {
    auto opened = open("https://tovrinvpn.com/buy");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().message.empty());
}

}  // namespace
}  // namespace tovrin::shell::gtk
