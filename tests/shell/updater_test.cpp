/*
 * Exercises the updater from manifest text to a started installer. read_manifest turns JSON into a
 * Manifest for PLATFORM_KEY. The UpdaterCheck fixture serves manifests from a local HttpsServer
 * and builds an updater through UpdaterBuilder, whose check either fails, finds nothing newer, or
 * yields an UpdateRecord. install takes such a record and package bytes and drives an
 * InstallPlatform in a fixed order: write, start, clean up, end. That order is observed through a
 * recording fake and through the system platform with the process end intercepted.
 */
#include "shell/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/updater/manifest.hpp"
#include "support/https_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::shell::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HttpsServer;
using test_support::TempDir;
using test_support::TestAuthority;

// Notes are spliced in as raw JSON, so "null" or "[]" become JSON values rather than strings. The
// version appears in the URL as well. The linux entry has neither a valid URL nor a signature, yet
// the good cases still read, so entries for other platforms are not checked.
std::string manifest(const std::string& version, const std::string& notes = "\"Исправления\"") {
    return R"({"version":")" + version + R"(","notes":)" + notes +
           R"(,"pub_date":"2024-05-01T10:00:00Z","platforms":{"windows-x86_64":{)"
           R"("url":"https://updates.example/Tovrin%20VPN_)" +
           version + R"(_x64-setup.exe","signature":"c2ln"},"linux-x86_64":{"url":"x"}}})";
}

// Flattens a read into one comparable line: "error" on failure, else the parsed version,
// version_text, notes or "(no notes)", the URL's href and the signature. For example "v1.0.0"
// yields "1.0.0 1.0.0 …", so the leading v is gone from both version fields.
std::string describe(const Result<Manifest>& read) {
    if (!read) {
        return "error";
    }
    return read->version.to_string() + " " + read->version_text + " " +
           read->notes.value_or("(no notes)") + " " + read->url.href() + " " + read->signature;
}

TEST(ManifestTest, Reading) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    const std::string url = "https://updates.example/Tovrin%20VPN_1.0.0_x64-setup.exe";
    // The href keeps the percent-encoding (%20) exactly as written in the manifest.
    const std::vector<Case> cases{
        {"whole", manifest("1.0.0"), "1.0.0 1.0.0 Исправления " + url + " c2ln"},
        {"one leading v", manifest("v1.0.0"),
         "1.0.0 1.0.0 Исправления https://updates.example/Tovrin%20VPN_v1.0.0_x64-setup.exe c2ln"},
        {"pre-release and build", manifest("1.0.0-rc.1+b7"),
         "1.0.0-rc.1+b7 1.0.0-rc.1+b7 Исправления "
         "https://updates.example/Tovrin%20VPN_1.0.0-rc.1+b7_x64-setup.exe c2ln"},
        {"null notes", manifest("1.0.0", "null"), "1.0.0 1.0.0 (no notes) " + url + " c2ln"},
        {"no notes",
         R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":")" + url +
             R"(","signature":"c2ln"}}})",
         "1.0.0 1.0.0 (no notes) " + url + " c2ln"},
        {"two leading v", manifest("vv1.0.0"), "error"},
        {"not a semantic version", manifest("1.0"), "error"},
        {"version a number", R"({"version":1,"platforms":{}})", "error"},
        {"notes not text", manifest("1.0.0", "[]"), "error"},
        {"no version", R"({"platforms":{"windows-x86_64":{"url":"https://a/","signature":""}}})",
         "error"},
        {"no platforms", R"({"version":"1.0.0"})", "error"},
        {"no entry for this platform",
         R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a/","signature":"s"}}})",
         "error"},
        {"no signature",
         R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://a/"}}})", "error"},
        {"url not a URL",
         R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"not a url","signature":"s"}}})",
         "error"},
        {"an array", "[" + manifest("1.0.0") + "]", "error"},
        {"not JSON", "<html>", "error"},
        {"something after the object", manifest("1.0.0") + "x", "error"},
        {"empty", "", "error"},
    };
    for (const Case& c : cases) {
        // The case name is streamed so a failing row identifies itself.
        EXPECT_EQ(describe(read_manifest(c.body, PLATFORM_KEY)), c.expected) << c.name;
    }
}

// Endpoints that serve manifests and misbehave on request.
class UpdaterCheck : public ::testing::Test {
  protected:
    // Routes must be registered before start. /v/<version> echoes any version back in a manifest.
    // /moved redirects there with a 302. /empty answers 204 with no body. /missing sends a valid
    // manifest under a 404, so only the status can make it fail. /sized/N pads the notes to an
    // exact body length.
    void SetUp() override {
        auto& s = server_.server();
        s.Get(R"(/v/([^/]+))", [this](const auto& req, auto& res) {
            ++hits_;
            res.set_content(manifest(req.matches[1]), "application/json");
        });
        s.Get("/moved", [this](const auto&, auto& res) {
            ++hits_;
            res.set_redirect("/v/9.0.0", 302);
        });
        s.Get("/empty", [](const auto&, auto& res) { res.status = 204; });
        s.Get("/missing", [](const auto&, auto& res) {
            res.status = 404;
            res.set_content(manifest("9.0.0"), "application/json");
        });
        s.Get(R"(/sized/(\d+))", [](const auto& req, auto& res) {
            // A valid manifest of exactly the asked size, its notes filling it up.
            const std::size_t size = std::stoul(req.matches[1]);
            // The frame is the manifest with empty notes. The asked size minus the frame is the
            // number of 'n' characters added, so the size must be at least the frame, because the
            // subtraction is unsigned.
            const std::size_t frame = manifest("9.0.0", "\"\"").size();
            res.set_content(manifest("9.0.0", "\"" + std::string(size - frame, 'n') + "\""),
                            "application/json");
        });
        server_.start();
    }

    // The preset endpoint offers 0.0.1, older than the default current 0.2.16, so an unchanged
    // builder finds no update. extra_ca_file lets the client accept the test server's certificate.
    UpdaterSettings settings(std::string current = "0.2.16") const {
        UpdaterSettings s;
        s.config = {{"endpoints", {server_.url("/v/0.0.1")}},
                    {"pubkey", "a2V5"},
                    {"windows", {{"installMode", "passive"}}}};
        s.current_version = std::move(current);
        s.extra_ca_file = TestAuthority::get().ca_file();
        return s;
    }

    // Replaces the preset endpoint with the given path and expects the replacement to be accepted.
    // A build error is passed on as the same kind of Result that check returns, so callers test
    // one value.
    Result<CheckAnswer> check_at(const std::string& path, const std::string& current = "0.2.16",
                                 ClientHook hook = nullptr) {
        UpdaterBuilder builder(settings(current));
        EXPECT_TRUE(builder.endpoints({server_.url(path)}));
        builder.timeout(5s);
        if (hook) {
            builder.client_hook(std::move(hook));
        }
        auto updater = builder.build();
        if (!updater) {
            return std::unexpected(updater.error());
        }
        return updater->check();
    }

    // Maps the three outcomes to text: failure, no newer version, or "update" followed by the
    // offered version.
    std::string answer_at(const std::string& path, const std::string& current = "0.2.16") {
        auto answer = check_at(path, current);
        if (!answer) {
            return "failure";
        }
        return answer->has_value() ? "update " + (*answer)->version : "no newer version";
    }

    HttpsServer server_;
    // Atomic because the handlers bump it from the server's threads. It counts only /v and /moved
    // requests and accumulates across calls within one test.
    std::atomic<int> hits_{0};
};

TEST_F(UpdaterCheck, NewerBySemanticVersionPrecedence) {
    struct Case {
        const char* offered;
        const char* current;
        const char* expected;
    };
    // Ordering follows semantic-version precedence rather than text. 0.10.0 beats 0.9.0, and
    // numeric rc.10 beats rc.9. A malformed offer like "1.0" makes the check fail instead of
    // reporting nothing newer.
    const Case cases[] = {
        {"0.2.17", "0.2.16", "update 0.2.17"},
        {"v0.3.0", "0.2.16", "update 0.3.0"},
        {"0.10.0", "0.9.0", "update 0.10.0"},  // numbers, not text
        {"0.2.16", "0.2.16", "no newer version"},
        {"0.2.16+build.9", "0.2.16", "no newer version"},  // build metadata plays no part
        {"0.2.9", "0.2.16", "no newer version"},
        {"0.2.16-rc.1", "0.2.16", "no newer version"},  // a pre-release is below its release
        {"0.2.17-rc.1", "0.2.16", "update 0.2.17-rc.1"},
        {"1.0.0", "1.0.0-rc.2", "update 1.0.0"},
        {"1.0.0-rc.10", "1.0.0-rc.9", "update 1.0.0-rc.10"},
        {"1.0.0-beta", "1.0.0-alpha.1", "update 1.0.0-beta"},
        {"1.0", "0.2.16", "failure"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(answer_at(std::string("/v/") + c.offered, c.current), c.expected)
            << c.offered << " against " << c.current;
    }
}

// current_version comes from the settings, and the rest is copied from the served manifest's
// windows-x86_64 entry.
TEST_F(UpdaterCheck, TheRecordCarriesWhatTheInstallNeeds) {
    auto answer = check_at("/v/1.2.3");
    ASSERT_TRUE(answer && answer->has_value());
    const UpdateRecord& record = **answer;
    EXPECT_EQ(record.current_version, "0.2.16");
    EXPECT_EQ(record.version, "1.2.3");
    EXPECT_EQ(record.notes, "Исправления");
    EXPECT_EQ(record.download_url, "https://updates.example/Tovrin%20VPN_1.2.3_x64-setup.exe");
    EXPECT_EQ(record.signature, "c2ln");
    EXPECT_EQ(record.target, "windows-x86_64");
}

// A 204, a 404 carrying a valid body, and an unregistered path each fail. The size pair checks the
// limit's boundary: a body of exactly MAX_MANIFEST_BYTES is read, and one byte more fails.
TEST_F(UpdaterCheck, FailingAnswers) {
    EXPECT_EQ(answer_at("/empty"), "failure");
    EXPECT_EQ(answer_at("/missing"), "failure");
    EXPECT_EQ(answer_at("/nothing-here"), "failure");
    // The manifest is read up to 1 MiB; more is a failed endpoint.
    EXPECT_EQ(answer_at("/sized/" + std::to_string(MAX_MANIFEST_BYTES)), "update 9.0.0");
    EXPECT_EQ(answer_at("/sized/" + std::to_string(MAX_MANIFEST_BYTES + 1)), "failure");
}

// Two hits follow from one followed redirect: /moved, then /v/9.0.0. With the hook clearing
// redirects, only /moved is hit, taking the count to 3. The 302 itself is then no manifest, so the
// check fails.
TEST_F(UpdaterCheck, RedirectsAreTheHooksAffair) {
    // The component follows redirects; a hook may turn that off.
    EXPECT_EQ(answer_at("/moved"), "update 9.0.0");
    EXPECT_EQ(hits_.load(), 2);
    auto answer = check_at("/moved", "0.2.16", [](http::Settings client) {
        client.redirects = nullptr;
        return client;
    });
    EXPECT_FALSE(answer);
    EXPECT_EQ(hits_.load(), 3);
}

// The hook receives the client settings the component assembled: the builder's 5s timeout, the
// manifest size cap, redirects on, HTTPS only, and the extra CA file.
TEST_F(UpdaterCheck, TheHookSeesTheComponentsSettings) {
    http::Settings seen;
    auto answer = check_at("/v/0.0.1", "0.2.16", [&seen](http::Settings client) {
        seen = client;
        return client;
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(seen.total_timeout, 5s);
    EXPECT_EQ(seen.max_body, MAX_MANIFEST_BYTES);
    EXPECT_TRUE(seen.redirects);
    EXPECT_TRUE(seen.https_only);
    EXPECT_EQ(seen.extra_ca_file, TestAuthority::get().ca_file());
}

// An empty list, a plain http URL and a non-URL are each refused with false, and the earlier
// endpoint stays in place. The later builds fail on an empty pubkey, an unparsable current
// version, and a null config.
TEST_F(UpdaterCheck, BuilderFailures) {
    UpdaterBuilder builder(settings());
    EXPECT_FALSE(builder.endpoints({}));
    EXPECT_FALSE(builder.endpoints({"http://updates.example/latest.json"}));
    EXPECT_FALSE(builder.endpoints({"not a url"}));
    // Nothing changed: the preset endpoint is still the one asked.
    auto preset = builder.build();
    ASSERT_TRUE(preset);
    auto answer = preset->check();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->has_value());

    builder.pubkey("");
    EXPECT_FALSE(builder.build());
    EXPECT_FALSE(UpdaterBuilder(settings("not a version")).build());
    UpdaterSettings none = settings();
    none.config = nullptr;
    EXPECT_FALSE(UpdaterBuilder(none).build());
}

// A platform that records what the install asks of it.
struct FakePlatform final : InstallPlatform {
    // Logs the call, then returns parent/dir/name, mimicking the private subdirectory the real
    // platform creates. With fail_write set, the log entry is still made before the error returns.
    Result<fs::path> write_private_file(const fs::path& parent, std::string_view name,
                                        std::string_view bytes) override {
        calls.push_back("write " + parent.string() + " " + std::string(name) + " " +
                        std::string(bytes));
        if (fail_write) {
            return fail("disk full");
        }
        return parent / "dir" / std::string(name);
    }
    // Logs the installer path and mode, then fails if fail_start is set.
    Result<> start_installer(const fs::path& installer, std::string_view mode) override {
        calls.push_back("start " + installer.string() + " " + std::string(mode));
        if (fail_start) {
            return fail("not executable");
        }
        return {};
    }
    // Only records the status, so install keeps running after the point where the process would
    // end.
    void end_process(int status) override { calls.push_back("end " + std::to_string(status)); }

    // An ordered log, compared whole or by index in the tests.
    std::vector<std::string> calls;
    bool fail_write = false;
    bool fail_start = false;
};

TEST(UpdaterInstall, StartsTheInstallerThenCleansUpThenEnds) {
    UpdateRecord record;
    record.download_url = "https://updates.example/a/Tovrin%20VPN_1.0.0_x64-SETUP.EXE";
    // Only config varies between runs. Clean-up is logged into the same list, so its place
    // relative to the platform calls can be checked.
    const auto run = [&](json::Value config, FakePlatform& platform) {
        UpdaterSettings settings;
        settings.config = std::move(config);
        InstallOptions options;
        options.temp_parent = "/parent";
        options.platform = &platform;
        options.exit_cleanup = [&platform] { platform.calls.push_back("clean-up"); };
        return install(settings, record, "bytes", options);
    };

    FakePlatform passive;
    // install reports false even when every step ran, because this end_process returns instead of
    // ending.
    EXPECT_FALSE(run({{"windows", {{"installMode", "passive"}}}}, passive));
    // The URL ends in x64-SETUP.EXE, yet the file is named tovrin-vpn-setup.exe, a fixed lowercase
    // name keeping .exe. The mode comes from windows.installMode.
    EXPECT_EQ(passive.calls,
              (std::vector<std::string>{"write /parent tovrin-vpn-setup.exe bytes",
                                        "start /parent/dir/tovrin-vpn-setup.exe passive",
                                        "clean-up", "end 0"}));

    FakePlatform quiet;
    (void)run({{"windows", {{"installMode", "quiet"}}}}, quiet);
    EXPECT_EQ(quiet.calls[1], "start /parent/dir/tovrin-vpn-setup.exe quiet");
    FakePlatform unset;
    (void)run(nullptr, unset);
    EXPECT_EQ(unset.calls[1], "start /parent/dir/tovrin-vpn-setup.exe passive");

    // A failure returns at once: no clean-up, no end.
    FakePlatform unwritable;
    unwritable.fail_write = true;
    EXPECT_FALSE(run(nullptr, unwritable));
    // Only the write is logged.
    EXPECT_EQ(unwritable.calls.size(), 1u);
    FakePlatform unstartable;
    unstartable.fail_start = true;
    EXPECT_FALSE(run(nullptr, unstartable));
    // Write and start are logged, with no clean-up or end.
    EXPECT_EQ(unstartable.calls.size(), 2u);

    // The name is fixed; only an installer extension of the URL is kept.
    record.download_url = "https://updates.example/..%2F..%2Fevil.sh";
    FakePlatform plain;
    (void)run(nullptr, plain);
    EXPECT_EQ(plain.calls[0], "write /parent tovrin-vpn-setup bytes");
}

// The system's own writing and starting, with the end of the process written down instead of
// made.
struct SystemPlatformThatDoesNotEnd final : InstallPlatform {
    // Delegates to the system platform, so real files and processes are used.
    Result<fs::path> write_private_file(const fs::path& parent, std::string_view name,
                                        std::string_view bytes) override {
        return InstallPlatform::system().write_private_file(parent, name, bytes);
    }
    Result<> start_installer(const fs::path& installer, std::string_view mode) override {
        return InstallPlatform::system().start_installer(installer, mode);
    }
    // Records the status in place of ending the test process.
    void end_process(int status) override { calls.push_back("end " + std::to_string(status)); }

    std::vector<std::string> calls;
};

// Every file under `dir` with its contents.
std::vector<std::string> files_under(const fs::path& dir) {
    // Walks recursively but keeps only regular files. An empty private directory therefore adds
    // nothing, which the emptiness check further down covers.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            found.push_back(entry.path().filename().string() + ": " +
                            test_support::read_bytes(entry.path()));
        }
    }
    return found;
}

// A package that the system cannot start leaves nothing behind; one that starts stays for the
// installer.
TEST(UpdaterInstall, APackageThatCannotBeStartedIsRemoved) {
    // A file with no interpreter line, and one naming a nonexistent interpreter, both fail to
    // start, so nothing is logged and nothing is left. A real shell script starts, runs clean-up
    // and end 0, and stays on disk.
    struct Case {
        const char* name;
        std::string package;
        std::vector<std::string> calls;
        std::vector<std::string> left;
    };
    const std::string program = "#!/bin/sh\nexit 0\n";
    const std::vector<Case> cases{
        {"not a program", "not a program\n", {}, {}},
        {"a missing interpreter", "#!/nonexistent/interpreter\n", {}, {}},
        {"a program", program, {"clean-up", "end 0"}, {"tovrin-vpn-setup.exe: " + program}},
    };
    UpdateRecord record;
    record.download_url = "https://updates.example/setup.exe";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SystemPlatformThatDoesNotEnd platform;
        InstallOptions options;
        options.temp_parent = dir.path();
        options.platform = &platform;
        options.exit_cleanup = [&platform] { platform.calls.push_back("clean-up"); };
        // The result is false in every case, since even a started package reaches the intercepted
        // end.
        EXPECT_FALSE(install({}, record, c.package, options));
        EXPECT_EQ(platform.calls, c.calls);
        EXPECT_EQ(files_under(dir.path()), c.left);
        if (c.left.empty()) {
            // After a failed start, the subdirectory made for the package was removed too, not
            // only the file.
            EXPECT_TRUE(fs::is_empty(dir.path()));  // its private directory went with it
        }
    }
}

// Keeps the permission, setuid, setgid and sticky bits, dropping the file-type bits.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(InstallPlatformPosix, PrivateFileAndDetachedStart) {
    TempDir dir;
    InstallPlatform& platform = InstallPlatform::system();
    const fs::path marker = dir / "marker";
    // The script writes its arguments, the session field of /proc/self stat and its own pid. It
    // writes to a .tmp file and renames it, so the marker appears complete and the poll never
    // reads a half-written file.
    const std::string script =
        "#!/bin/sh\n"
        "{ echo \"$*\"; awk '{print $6}' /proc/$$/stat; echo $$; } > '" +
        marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" + marker.string() + "'\n";
    auto written = platform.write_private_file(dir.path(), "setup", script);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->filename(), "setup");
    // The file sits one directory below the given parent, and both are 0700.
    EXPECT_EQ(written->parent_path().parent_path(), dir.path());
    EXPECT_EQ(mode_of(written->parent_path()), 0700u);
    EXPECT_EQ(mode_of(*written), 0700u);
    EXPECT_EQ(test_support::read_bytes(*written), script);
    // Each package gets a fresh directory.
    auto second = platform.write_private_file(dir.path(), "setup", "x");
    ASSERT_TRUE(second);
    EXPECT_NE(second->parent_path(), written->parent_path());

    // The test polls for the marker rather than waiting, because the start returns without
    // awaiting the installer.
    ASSERT_TRUE(platform.start_installer(*written, "passive"));
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(marker); }));
    const std::string said = test_support::read_bytes(marker);
    // The mode is its one argument; it leads a session of its own.
    const auto first_line = said.find('\n');
    EXPECT_EQ(said.substr(0, first_line), "passive");
    const std::string rest = said.substr(first_line + 1);
    const auto second_line = rest.find('\n');
    // rest is "sid\npid\n". The second substr drops the final newline. For example "4242\n4242\n"
    // has size 10 and second_line 4, so substr(5, 4) gives "4242". Equal values mean the script
    // leads its own session.
    EXPECT_EQ(rest.substr(0, second_line),
              rest.substr(second_line + 1, rest.size() - second_line - 2));
    // Its session also differs from the test process's own.
    EXPECT_NE(rest.substr(0, second_line), std::to_string(::getsid(0)));

    // Starting a path that does not exist fails, as does writing under a parent that does not
    // exist.
    EXPECT_FALSE(platform.start_installer(dir / "absent", "passive"));
    EXPECT_FALSE(platform.write_private_file(dir / "no" / "such", "setup", "x"));
}

}  // namespace
}  // namespace tovrin::shell::updater
