// The local demo provider that scripts/run starts, run as the script runs it.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "net.hpp"
#include "platform/platform.hpp"
#include "subscription/subscription_body.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "test_vpn_server.hpp"

namespace tovrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shell assignments NAME='value' of demo.env.
std::map<std::string, std::string> read_env_file(const fs::path& file) {
    std::map<std::string, std::string> values;
    const std::string text = test_support::read_bytes(file);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos || line.size() < equals + 3 || line[equals + 1] != '\'' ||
            line.back() != '\'') {
            ADD_FAILURE() << "not an assignment: " << line;
            continue;
        }
        values[line.substr(0, equals)] = line.substr(equals + 2, line.size() - equals - 3);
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

// The provider started as scripts/run starts it, once it has written demo.env.
struct RunningDemo {
    test_support::TempDir dir;
    std::optional<platform::Process> process;
    std::map<std::string, std::string> env;

    RunningDemo() {
        platform::Command command;
        command.program = TOVRIN_DEMO_PROVIDER;
        command.arguments = {dir.path().string()};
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
               env.contains("TOVRIN_TEST_CHECK_URLS");
    }
};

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
        }
    }
}

TEST(DemoProvider, EndsOnTheSignalsOfAStoppedScriptAndLeavesNoServerOrAuthorityBehind) {
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        RunningDemo demo;
        ASSERT_TRUE(demo.ready());
        const fs::path ca_file = demo.env.at("TOVRIN_TEST_CA_FILE");
        auto endpoint = url::parse(demo.env.at("TOVRIN_TEST_CHECK_URLS")
                                       .substr(0, demo.env.at("TOVRIN_TEST_CHECK_URLS").find(' ')));
        ASSERT_TRUE(endpoint && endpoint->port);
        ASSERT_TRUE(fs::exists(ca_file));
        ASSERT_TRUE(accepts(*endpoint->port));

        ASSERT_EQ(::kill(static_cast<pid_t>(demo.process->id()), number), 0);
        auto status = demo.process->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0u);
        EXPECT_FALSE(fs::exists(ca_file.parent_path())) << ca_file.parent_path();
        EXPECT_FALSE(accepts(*endpoint->port));
    }
}

}  // namespace
}  // namespace tovrin
