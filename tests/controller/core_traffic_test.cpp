// Real bytes through the stand-in cores with the configurations the client builds: the XHTTP
// bridge and the probe profiles carry a request to a local connectivity-check endpoint through
// the test VPN server, and only with their own credentials.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "node_checks/probe_profiles.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_layout.hpp"
#include "test_vpn_server.hpp"
#include "transport/xray_outbound.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;

// The one VLESS id the test server admits; the outbound carries the same id.
const std::string VLESS_ID = "7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13";
// Holds a blank, a colon and an at sign, which have meaning in URLs and user:password pairs.
// Reaching the endpoint shows they pass intact.
const std::string HYSTERIA2_PASSWORD = "hy2 secret:with@signs";

// Returning size × count tells libcurl every byte was taken. A shorter count would abort the
// transfer, and without a callback the body would go to stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// The status of a GET of `url` through the proxy, 0 when there was no answer.
long fetch_through(const std::string& url, const std::string& proxy, const std::string& user,
                   const std::string& password) {
    // Initialised once per process; the outcome is still checked on every call.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return 0;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // An empty list makes libcurl use the proxy for every host, so a NO_PROXY setting in the
    // environment cannot send the loopback endpoint around it.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 4000L);
    // Timeouts then need no signals, as libcurl requires when other threads run.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    // An HTTP error such as 407 still counts as CURLE_OK, so its code is read. Only a failed
    // transfer leaves 0.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_cleanup(curl);
    return status;
}

// A stand-in core run by the test; ended when the object goes.
class Core {
  public:
    Core(const fs::path& program, std::vector<std::string> arguments,
         std::optional<std::string> input = std::nullopt) {
        platform::Command command;
        command.program = program;
        command.arguments = std::move(arguments);
        // Standard input is piped only when a configuration is fed through it.
        command.input = input ? platform::Stdio::pipe : platform::Stdio::empty;
        auto started = platform::Process::start(command);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        if (started) {
            process_ = std::move(*started);
            if (input) {
                EXPECT_TRUE(process_->write_input(*input).has_value());
            }
        }
    }
    // Terminates and reaps the core so that none outlives its test. Failures here are ignored.
    ~Core() {
        if (process_) {
            (void)process_->terminate();
            (void)process_->wait();
        }
    }
    // Not copyable, so only one object ends the process.
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

  private:
    std::optional<platform::Process> process_;
};

// The stand-ins laid out, the test VPN server that lets in the VLESS user and the Hysteria2
// password, and a connectivity-check endpoint.
struct World {
    World() {
        standins::VpnAccounts accounts;
        accounts.vless_users.push_back(*uuid::parse(VLESS_ID));
        accounts.hysteria2_passwords.push_back(HYSTERIA2_PASSWORD);
        auto server = standins::TestVpnServer::start(std::move(accounts));
        EXPECT_TRUE(server.has_value());
        vpn = std::move(server.value());
        auto started = standins::Generate204Server::start();
        EXPECT_TRUE(started.has_value());
        endpoint = std::move(started.value());
    }

    json::Value vless_xhttp() const {
        // The REALITY values are fixed strings; the port is added after parsing because the test
        // server's port is known only at run time.
        json::Value outbound = json::Value::parse(R"({
            "type": "vless", "tag": "selected-app-vpn", "server": "127.0.0.1",
            "uuid": ")" + VLESS_ID + R"(",
            "tls": {"enabled": true, "server_name": "cdn.example.net",
                    "utls": {"enabled": true, "fingerprint": "chrome"},
                    "reality": {"enabled": true, "public_key": "K2", "short_id": "ab"}},
            "transport": {"type": "xhttp", "path": "/", "host": "", "mode": "auto",
                          "extra": {}}})");
        outbound["server_port"] = std::uint64_t{vpn->port()};
        return outbound;
    }

    json::Value hysteria2() const {
        json::Value outbound = json::Value::parse(R"({
            "type": "hysteria2", "tag": "selected-app-vpn", "server": "127.0.0.1",
            "tls": {"enabled": true, "server_name": "hy.example.com"}})");
        outbound["server_port"] = std::uint64_t{vpn->port()};
        // Set after parsing, so the password's signs need no escaping inside the JSON text.
        outbound["password"] = HYSTERIA2_PASSWORD;
        return outbound;
    }

    test_support::WindowsLayout layout;
    std::unique_ptr<standins::TestVpnServer> vpn;
    std::unique_ptr<standins::Generate204Server> endpoint;
};

// Polls until the proxy answers the endpoint with 204, or a few seconds have passed.
bool reaches(const World& world, const std::string& proxy, const std::string& user,
             const std::string& password) {
    // Bounded at 10 seconds overall. Each try has its own 2 s connect limit and 4 s total limit.
    return test_support::eventually(
        [&] { return fetch_through(world.endpoint->url(), proxy, user, password) == 204; },
        std::chrono::seconds(10));
}

TEST(CoreTraffic, TheBridgeCarriesARequestWithItsOwnCredentials) {
    const World world;
    // A host name, resolved by the system's resolver as the bridge is built.
    json::Value outbound = world.vless_xhttp();
    outbound["server"] = "localhost";
    const auto bridge = transport::build_xray_bridge(outbound);
    ASSERT_TRUE(bridge.has_value()) << bridge.error().message;

    const fs::path file = world.layout.root() / "windows-xray-bridge.json";
    test_support::write_bytes(file, json::to_text(bridge->config));
    const Core xray(world.layout.windows_resources() / "xray.exe", {"run", "-c", file.string()});

    // The bridge is reached by SOCKS5 on the port and with the credentials its returned outbound
    // names.
    const std::string proxy =
        "socks5://127.0.0.1:" + std::to_string(bridge->outbound["server_port"].get<int>());
    const std::string password = bridge->outbound["password"].get<std::string>();
    ASSERT_TRUE(reaches(world, proxy, bridge->outbound["username"].get<std::string>(), password));
    // One hit and one tunnel: polling stops at the first success, so no failed try got through.
    EXPECT_EQ(world.endpoint->hits(), 1u);
    EXPECT_EQ(world.vpn->tunnels_opened(), 1u);

    // A random password is refused. SOCKS gives no HTTP status, so the result is 0, and the hit
    // count stays unchanged.
    EXPECT_NE(fetch_through(world.endpoint->url(), proxy, "tovrin", uuid::new_v4()), 204);
    EXPECT_EQ(world.endpoint->hits(), 1u);
}

TEST(CoreTraffic, ProbeProfilesCarryARequestWithTheCheckPassword) {
    const World world;
    for (const json::Value& outbound : {world.vless_xhttp(), world.hysteria2()}) {
        std::uint16_t port = 0;
        {
            // A free port, let go for the core to bind, as a check reserves one.
            auto listener = platform::LoopbackListener::open();
            ASSERT_TRUE(listener.has_value());
            port = listener->port().value();
        }

        const std::string password = uuid::new_v4();
        const auto profile = node_checks::probe_profile(outbound, port, password);
        ASSERT_TRUE(profile.has_value()) << profile.error().message;
        const bool xray = profile->core == node_checks::ProbeCore::xray;
        const fs::path core =
            world.layout.windows_resources() / (xray ? "xray.exe" : "sing-box.exe");
        // xray reads its configuration from "stdin:" with -config; sing-box reads from "stdin"
        // with -c.
        const std::vector<std::string> arguments =
            xray ? std::vector<std::string>{"run", "-config", "stdin:"}
                 : std::vector<std::string>{"run", "-c", "stdin"};
        const Core running(core, arguments, json::to_text(profile->config) + "\n");

        const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
        const std::size_t hits = world.endpoint->hits();
        EXPECT_TRUE(reaches(world, proxy, "tovrin", password)) << json::to_text(outbound);
        EXPECT_EQ(world.endpoint->hits(), hits + 1);
        // The probe profile's HTTP proxy answers a wrong password with 407, unlike the SOCKS
        // bridge.
        EXPECT_EQ(fetch_through(world.endpoint->url(), proxy, "tovrin", uuid::new_v4()), 407);
    }
}

}  // namespace
}  // namespace tovrin::controller
