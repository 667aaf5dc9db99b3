// The local demo provider that scripts/run starts, run as the script runs it.
#include <signal.h>

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "net.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "shell/app_config.hpp"
#include "shell/updater/install_platform.hpp"
#include "shell/updater/updater.hpp"
#include "subscription/subscription_body.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "test_vpn_server.hpp"
#include "updates/messages.hpp"
#include "updates/update_channel.hpp"
#include "updates/update_check.hpp"
#include "updates/update_download.hpp"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The entries NAME=VALUE of demo.env, each ended by a NUL byte.
std::map<std::string, std::string> read_env_file(const fs::path& file) {
    std::map<std::string, std::string> values;
    const std::string text = test_support::read_bytes(file);
    EXPECT_TRUE(text.ends_with('\0')) << text;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        const std::string entry = text.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) {
            ADD_FAILURE() << "not an entry: " << entry;
            continue;
        }
        EXPECT_FALSE(values.contains(entry.substr(0, equals))) << entry;
        values[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    return values;
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
    return standins::net::connect_to(*standins::net::loopback_address("127.0.0.1", port), 2s)
        .has_value();
}

// What one request line through a test VPN server at 127.0.0.1:port came to: its answer line,
// or why there was none.
std::string tunnel_answer(std::uint16_t port, const standins::VpnRequest& request) {
    auto connection =
        standins::net::connect_to(*standins::net::loopback_address("127.0.0.1", port), 5s);
    if (!connection) {
        return "no connection: " + connection.error().message;
    }
    if (auto sent = connection->send_all(standins::vpn_request_line(request)); !sent) {
        return "not sent: " + sent.error().message;
    }
    std::string buffer;
    auto end = connection->receive_until(buffer, "\n", 256, 5s);
    return end ? buffer.substr(0, *end - 1) : "no answer: " + end.error().message;
}

// The provider started as scripts/demo starts it, its input a pipe this test holds, once it has
// written demo.env. `before` goes in front of the provider's command line (a program that starts
// it, as /usr/bin/env does).
struct RunningDemo {
    test_support::TempDir dir;
    std::optional<platform::Process> process;
    std::map<std::string, std::string> env;

    explicit RunningDemo(std::vector<std::string> before = {}) {
        platform::Command command;
        command.program = TOVRIN_DEMO_PROVIDER;
        command.arguments = {dir.path().string()};
        if (!before.empty()) {
            command.program = before.front();
            command.arguments = {before.begin() + 1, before.end()};
            command.arguments.insert(command.arguments.end(),
                                     {TOVRIN_DEMO_PROVIDER, dir.path().string()});
        }
        command.input = platform::Stdio::pipe;
        auto started = platform::Process::start(command);
        EXPECT_TRUE(started);
        if (!started) {
            return;
        }
        process.emplace(std::move(*started));
        if (test_support::eventually([&] { return fs::exists(dir / "demo.env"); }, 60s)) {
            env = read_env_file(dir / "demo.env");
        }
    }
    ~RunningDemo() {
        if (process) {
            (void)process->terminate();
            (void)process->wait();
        }
    }
    RunningDemo(const RunningDemo&) = delete;
    RunningDemo& operator=(const RunningDemo&) = delete;

    bool ready() const {
        return process && env.contains("TOVRIN_DEMO_LINK") && env.contains("TOVRIN_TEST_CA_FILE") &&
               env.contains("TOVRIN_TEST_CHECK_URLS") &&
               env.contains("TOVRIN_TEST_UPDATER_CONFIG") &&
               env.contains("TOVRIN_TEST_SERVICE_SITE") &&
               env.contains("TOVRIN_DEMO_INSTALLER_RECORD") && env.size() == 6;
    }

    // The update commands' context as a test build of the program makes it from demo.env: the
    // channel of TOVRIN_TEST_UPDATER_CONFIG, the demo's authority, the program's own version.
    updates::UpdateContext update_context() const {
        updates::UpdateContext context;
        auto entry = json::parse_strict(env.at("TOVRIN_TEST_UPDATER_CONFIG"));
        EXPECT_TRUE(entry && entry->value.is_object());
        if (entry) {
            context.plugins["updater"] = entry->value;
        }
        shell::updater::UpdaterSettings settings;
        settings.config =
            context.plugins.contains("updater") ? context.plugins.at("updater") : json::Value();
        settings.current_version = program_version().to_string();
        settings.extra_ca_file = fs::path(env.at("TOVRIN_TEST_CA_FILE"));
        context.make_builder = [settings] { return shell::updater::UpdaterBuilder(settings); };
        context.extra_ca_file = settings.extra_ca_file;
        return context;
    }

    static shell::SemanticVersion program_version() {
        auto config = shell::parse_application_config(shell::compiled_config_text());
        EXPECT_TRUE(config);
        auto version = config ? shell::SemanticVersion::parse(config->config.version)
                              : Result<shell::SemanticVersion>(std::unexpected(config.error()));
        EXPECT_TRUE(version);
        return version ? *version : shell::SemanticVersion{};
    }
};

// The package of the update the demo offers, checked and downloaded by the program's own update
// commands, or nothing (with the test failed) when they do not get that far.
std::optional<std::pair<shell::updater::UpdateRecord, updates::Package>> downloaded(
    const RunningDemo& demo) {
    const updates::UpdateContext context = demo.update_context();
    updates::Updates state;
    auto checked = updates::check_update(context, state);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
    if (!checked || checked->phase != updates::UpdatePhase::available) {
        ADD_FAILURE() << "the check found no update";
        return std::nullopt;
    }
    auto loaded = updates::download_update(context, state);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    if (!loaded || loaded->phase != updates::UpdatePhase::ready) {
        ADD_FAILURE() << "the download did not end ready: "
                      << (loaded ? loaded->error.value_or("") : "");
        return std::nullopt;
    }
    return state.downloaded_update();
}

TEST(DemoProvider, ServesFiveServersOfWhichFourLetTheirLinksCredentialsThrough) {
    RunningDemo demo;
    ASSERT_TRUE(demo.ready());
    const auto& env = demo.env;

    // The import link leads to the subscription, trusted through the authority made at start.
    const std::string& link = env.at("TOVRIN_DEMO_LINK");
    const std::string prefix = "tovrinvpn://import?url=";
    ASSERT_TRUE(link.starts_with(prefix)) << link;
    const std::string subscription_url = url::percent_decode(link.substr(prefix.size()));
    EXPECT_TRUE(subscription_url.starts_with("https://localhost:")) << subscription_url;
    const fs::path ca_file = env.at("TOVRIN_TEST_CA_FILE");
    http::Settings settings;
    settings.extra_ca_file = ca_file;
    auto downloaded = http::get(subscription_url, settings);
    ASSERT_TRUE(downloaded) << downloaded.error().detail;
    EXPECT_EQ(downloaded->status, 200);
    auto body = subscription::parse_subscription_body(downloaded->body);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->skipped, 0u);
    ASSERT_EQ(body->servers.size(), 5u);

    // The connectivity-check endpoint, named twice, answers 204.
    const std::string& check_urls = env.at("TOVRIN_TEST_CHECK_URLS");
    const std::string endpoint = check_urls.substr(0, check_urls.find(' '));
    EXPECT_EQ(check_urls, endpoint + " " + endpoint);
    http::Settings plain;
    plain.https_only = false;
    auto checked = http::get(endpoint, plain);
    ASSERT_TRUE(checked) << checked.error().detail;
    EXPECT_EQ(checked->status, 204);
    auto endpoint_url = url::parse(endpoint);
    ASSERT_TRUE(endpoint_url && endpoint_url->port);

    // Each server's test VPN server lets in the credential of its link and opens a tunnel to the
    // endpoint; the last server cannot be reached at all.
    for (std::size_t i = 0; i < body->servers.size(); ++i) {
        const subscription::StoredServer& server = body->servers[i];
        SCOPED_TRACE(server.name);
        const json::Value& outbound = server.outbound;
        EXPECT_EQ(outbound.at("server"), "127.0.0.1");
        const auto port = static_cast<std::uint16_t>(outbound.at("server_port").get<unsigned>());
        standins::VpnRequest request;
        if (outbound.at("type") == "vless") {
            request.protocol = standins::VpnProtocol::vless;
            const auto user = uuid::parse(outbound.at("uuid").get<std::string>());
            ASSERT_TRUE(user);
            request.credential.assign(user->begin(), user->end());
        } else {
            request.protocol = standins::VpnProtocol::hysteria2;
            request.credential = outbound.at("password").get<std::string>();
        }
        request.host = "127.0.0.1";
        request.port = *endpoint_url->port;
        const std::string answer = tunnel_answer(port, request);
        if (i + 1 < body->servers.size()) {
            EXPECT_EQ(answer, "OK");
        } else {
            EXPECT_TRUE(answer.starts_with("no connection")) << answer;
            // Its port stays the provider's: no other program of the machine can start listening
            // there while the demo runs, so the dead server stays dead.
            EXPECT_FALSE(platform::LoopbackListener::open(port).has_value()) << port;
        }
    }
}

// The update channel offers a newer version than the program's, with notes for the demo; the
// program's own check finds it and its download, paced so that the progress can be watched,
// verifies against the key of demo.env. One flipped byte no longer verifies.
TEST(DemoProvider, OffersANewerVersionWhosePackageArrivesAtAWatchablePaceAndVerifiesWithItsKey) {
    RunningDemo demo;
    ASSERT_TRUE(demo.ready());
    const updates::UpdateContext context = demo.update_context();
    auto channel = updates::read_updater_config(context.plugins);
    ASSERT_TRUE(channel) << channel.error().message;
    ASSERT_TRUE(channel->has_value());
    ASSERT_EQ((*channel)->endpoints.size(), 1u);
    EXPECT_TRUE((*channel)->endpoints[0].href().starts_with("https://localhost:"));
    EXPECT_EQ(shell::updater::install_mode(context.plugins.at("updater")), "passive");

    updates::Updates state;
    auto checked = updates::check_update(context, state);
    ASSERT_TRUE(checked) << checked.error().message;
    ASSERT_EQ(checked->phase, updates::UpdatePhase::available) << checked->error.value_or("");
    ASSERT_TRUE(checked->version);
    auto offered = shell::SemanticVersion::parse(*checked->version);
    ASSERT_TRUE(offered) << *checked->version;
    EXPECT_GT(*offered, RunningDemo::program_version()) << *checked->version;
    ASSERT_TRUE(checked->notes);
    EXPECT_NE(checked->notes->find("Демонстрационное обновление"), std::string::npos);

    // The download, as the page polls it: progress between nothing and all of it is seen.
    const auto started = std::chrono::steady_clock::now();
    auto download =
        std::async(std::launch::async, [&] { return updates::download_update(context, state); });
    bool partial_seen = false;
    while (download.wait_for(100ms) != std::future_status::ready) {
        const updates::UpdateStatus now = state.current_status();
        partial_seen = partial_seen || (now.phase == updates::UpdatePhase::downloading &&
                                        now.received > 0 && now.total && now.received < *now.total);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    auto loaded = download.get();
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->phase, updates::UpdatePhase::ready) << loaded->error.value_or("");
    EXPECT_TRUE(partial_seen);
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 30s);
    ASSERT_TRUE(loaded->total);
    EXPECT_GE(*loaded->total, 2u << 20);
    EXPECT_LE(*loaded->total, 8u << 20);

    auto held = state.downloaded_update();
    ASSERT_TRUE(held);
    const std::string_view package = held->second->view();
    // The key of demo.env, as the channel's configuration carries it.
    const std::string pubkey = (*channel)->pubkey;
    EXPECT_TRUE(updates::verify_update_signature(package, held->first.signature, pubkey));
    for (const std::size_t at : {std::size_t{0}, package.size() / 2, package.size() - 1}) {
        SCOPED_TRACE(at);
        std::string flipped(package);
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        auto verified = updates::verify_update_signature(flipped, held->first.signature, pubkey);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message, updates::messages::SIGNATURE_MISMATCH);
    }
}

// The stand-in installer, started as the program's updater starts it, in the install mode
// "passive", writes that argument and the time into the demo's record and exits 0.
TEST(DemoProvider, TheInstallerStartedPassiveRecordsItsArgumentsAndTheTime) {
    RunningDemo demo;
    ASSERT_TRUE(demo.ready());
    const fs::path record = demo.env.at("TOVRIN_DEMO_INSTALLER_RECORD");
    EXPECT_EQ(record.parent_path(), demo.dir.path());
    EXPECT_FALSE(fs::exists(record));
    auto update = downloaded(demo);
    ASSERT_TRUE(update);

    test_support::TempDir temp;
    auto& platform = shell::updater::InstallPlatform::system();
    auto installer =
        platform.write_private_file(temp.path(), "tovrin-vpn-setup.exe", update->second->view());
    ASSERT_TRUE(installer) << installer.error().message;
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(platform.start_installer(*installer, "passive"));
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(record); }, 30s));
    const auto after = std::chrono::system_clock::now();

    const std::string text = test_support::read_bytes(record);
    const std::string prefix = "arguments: passive\ntime: ";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    ASSERT_EQ(text.size(), prefix.size() + 21) << text;  // YYYY-MM-DDTHH:MM:SSZ and LF
    EXPECT_EQ(text.back(), '\n');
    std::tm parts{};
    const std::string stamp = text.substr(prefix.size(), 20);
    ASSERT_NE(::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr) << stamp;
    const auto recorded = std::chrono::system_clock::from_time_t(::timegm(&parts));
    EXPECT_GE(recorded, std::chrono::floor<std::chrono::seconds>(before)) << stamp;
    EXPECT_LE(recorded, after) << stamp;
    EXPECT_FALSE(fs::exists(record.string() + ".tmp"));
}

// The provider's web site: its purchase and account pages over plain HTTP on 127.0.0.1, which a
// browser shows without the demo's authority, each saying what it stands for; nothing else.
TEST(DemoProvider, ServesTheWebSitesTwoPagesOverPlainHttpOnLoopback) {
    RunningDemo demo;
    ASSERT_TRUE(demo.ready());
    const std::string& site = demo.env.at("TOVRIN_TEST_SERVICE_SITE");
    ASSERT_TRUE(site.starts_with("http://127.0.0.1:")) << site;
    http::Settings plain;
    plain.https_only = false;
    struct Case {
        const char* path;
        int status;
        const char* heading;
    };
    const Case cases[] = {
        {"/buy", 200, "<h1>Оформление подписки</h1>"},
        {"/account", 200, "<h1>Личный кабинет</h1>"},
        {"/sub/demo", 404, ""},
        {"/", 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = http::get(site + c.path, plain);
        ASSERT_TRUE(got) << got.error().detail;
        EXPECT_EQ(got->status, c.status);
        if (c.status == 200) {
            EXPECT_NE(got->body.find(c.heading), std::string::npos) << got->body;
            EXPECT_NE(got->body.find("демонстрационная страница"), std::string::npos) << got->body;
        }
    }
}

// However the script that started it ends, the provider ends with it and takes its servers and
// its authority's files with it: on SIGTERM, SIGINT or SIGHUP, or once its input (a pipe only the
// script holds, so also when the script is killed) ends. A signal that was ignored when it
// started (as the script starts it for a terminal's Ctrl-C) is left to the script.
TEST(DemoProvider, EndsWithTheScriptThatStartedItAndLeavesNoServerOrAuthorityBehind) {
    struct Case {
        const char* how;
        int signal;  // 0: its input ends
        bool ignored_at_start = false;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM},
        {"SIGINT", SIGINT},
        {"SIGHUP", SIGHUP},
        {"its input ends", 0},
        {"SIGINT ignored at start, then its input ends", SIGINT, true},
    };
    // Each start makes an update key of its own.
    std::set<std::string> channels;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<std::string> before;
        if (c.ignored_at_start) {
            before = {"/bin/sh", "-c", "trap '' INT; exec \"$@\"", "sh"};
        }
        RunningDemo demo(before);
        ASSERT_TRUE(demo.ready());
        auto entry = json::parse_strict(demo.env.at("TOVRIN_TEST_UPDATER_CONFIG"));
        ASSERT_TRUE(entry && entry->value.contains("pubkey"));
        EXPECT_TRUE(channels.insert(entry->value.at("pubkey").get<std::string>()).second);
        const fs::path ca_file = demo.env.at("TOVRIN_TEST_CA_FILE");
        auto endpoint = url::parse(demo.env.at("TOVRIN_TEST_CHECK_URLS")
                                       .substr(0, demo.env.at("TOVRIN_TEST_CHECK_URLS").find(' ')));
        auto site = url::parse(demo.env.at("TOVRIN_TEST_SERVICE_SITE"));
        ASSERT_TRUE(endpoint && endpoint->port && site && site->port);
        ASSERT_TRUE(fs::exists(ca_file));
        ASSERT_TRUE(accepts(*endpoint->port));
        ASSERT_TRUE(accepts(*site->port));

        if (c.signal != 0) {
            ASSERT_EQ(::kill(static_cast<pid_t>(demo.process->id()), c.signal), 0);
        }
        if (c.ignored_at_start) {
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(demo.process->poll().value_or(platform::Process::State::ended),
                      platform::Process::State::running);
        }
        if (c.signal == 0 || c.ignored_at_start) {
            demo.process->close_input();
        }
        const bool ended = test_support::eventually(
            [&] {
                return demo.process->poll().value_or(platform::Process::State::ended) ==
                       platform::Process::State::ended;
            },
            10s);
        ASSERT_TRUE(ended);
        EXPECT_EQ(demo.process->wait().value_or(255), 0u);
        EXPECT_FALSE(fs::exists(ca_file.parent_path())) << ca_file.parent_path();
        EXPECT_FALSE(accepts(*endpoint->port));
        EXPECT_FALSE(accepts(*site->port));
    }
}

// Its authority's files lie under TMPDIR, whatever TMPDIR is called: nothing of the path reaches
// a shell, so a name that a shell would take for a command runs nothing, and the subscription
// is served through that authority all the same.
TEST(DemoProvider, ItsAuthorityWorksUnderATemporaryDirectoryOfAnyName) {
    test_support::TempDir place;
    const fs::path temporary = place / ("it's a $(touch " + (place / "ran").string() + ") `touch " +
                                        (place / "ran2").string() + "` \"q\"\nЖ");
    fs::create_directories(temporary);
    RunningDemo demo({"/usr/bin/env", "TMPDIR=" + temporary.string()});
    ASSERT_TRUE(demo.ready());
    const fs::path ca_file = demo.env.at("TOVRIN_TEST_CA_FILE");
    EXPECT_EQ(ca_file.parent_path().parent_path(), temporary);
    const std::string& link = demo.env.at("TOVRIN_DEMO_LINK");
    http::Settings settings;
    settings.extra_ca_file = ca_file;
    auto downloaded = http::get(url::percent_decode(link.substr(link.find("url=") + 4)), settings);
    ASSERT_TRUE(downloaded) << downloaded.error().detail;
    EXPECT_EQ(downloaded->status, 200);
    EXPECT_FALSE(fs::exists(place / "ran"));
    EXPECT_FALSE(fs::exists(place / "ran2"));
    demo.process->close_input();
    EXPECT_EQ(demo.process->wait().value_or(255), 0u);
    EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
}  // namespace tovrin
