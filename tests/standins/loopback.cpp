/*
 * Helpers for the core and controller tests. fixture and set load and edit JSON documents, and
 * Child owns a started process and ends it when destroyed. Session starts the controller script in
 * serve mode and exchanges one command file and one reply file per request. fetch and converse
 * reach local services through libcurl or a raw socket. World starts the 204 endpoint and the test
 * VPN server, and install_xhttp writes bridge and tunnel configurations wired to a fresh bridge
 * port and the server's port.
 */
#include "loopback.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/uuid.hpp"
#include "net.hpp"
#include "support/https_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::standins::loopback {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads TOVRIN_FIXTURES_DIR/standins/<name> with the strict parser. A document that does not parse
// records a failure and yields a default Value, so the test goes on with an empty document.
json::Value fixture(std::string_view name) {
    const std::string text =
        test_support::read_bytes(fs::path(TOVRIN_FIXTURES_DIR) / "standins" / std::string(name));
    auto document = json::parse_strict(text);
    EXPECT_TRUE(document.has_value()) << name;
    return document ? document->value : json::Value();
}

void set(json::Value& document, const std::string& pointer, json::Value value) {
    document[json::Value::json_pointer(pointer)] = std::move(value);
}

Child::Child(const fs::path& program, std::vector<std::string> arguments,
             std::optional<std::string> input, bool wait_started) {
    platform::Command command;
    command.program = program;
    command.arguments = std::move(arguments);
    command.input = input ? platform::Stdio::pipe : platform::Stdio::empty;
    command.output = wait_started ? platform::Stdio::pipe : platform::Stdio::empty;
    auto started = platform::Process::start(command);
    EXPECT_TRUE(started.has_value()) << program;
    // A failed start leaves process_ empty, so running() is false and the destructor does nothing.
    if (!started) {
        return;
    }
    process_ = std::move(*started);
    if (input) {
        (void)process_->write_input(*input);  // a program that ends at once does not read it
    }
    if (wait_started) {
        std::string said;
        // The line may arrive split over several reads, so output accumulates until "started\n"
        // appears anywhere in it. An empty or failed read means the output ended first.
        while (said.find("started\n") == std::string::npos) {
            auto chunk = process_->read_output();
            if (!chunk || chunk->empty()) {
                ADD_FAILURE() << program << " ended before it started";
                return;
            }
            said += *chunk;
        }
    }
}

// Asks the process to end and kills it if it is still running after 5 s. It waits for the process
// either way, so it is reaped.
Child::~Child() {
    if (process_) {
        (void)process_->terminate();
        if (!test_support::eventually([&] { return !running(); }, 5s)) {
            (void)process_->kill();
        }
        (void)process_->wait();
    }
}

bool Child::running() {
    return process_ && process_->poll() == platform::Process::State::running;
}

// The controller gets this test process's id along with the runtime directory. The constructor
// waits for windows-controller.ready and only records a failure if it never appears.
Session::Session(const test_support::WindowsLayout& layout) : layout_(layout) {
    fs::create_directories(layout.runtime_dir());
    controller_.emplace(layout.controller_script(),
                        std::vector<std::string>{"serve", layout.runtime_dir().string(),
                                                 std::to_string(platform::current_process_id())});
    EXPECT_TRUE(test_support::eventually(
        [&] { return fs::exists(layout.runtime_dir() / "windows-controller.ready"); }));
}

std::string Session::request(std::string_view command, std::chrono::milliseconds limit) {
    // A per-session counter makes each reply name unique: the third request has id 7-3 and waits
    // for windows-controller.response.7-3.
    const std::string id = "7-" + std::to_string(++requests_);
    const fs::path temporary = layout_.runtime_dir() / "request.tmp";
    test_support::write_bytes(temporary, id + " " + std::string(command) + "\n");
    // Writing to request.tmp and then renaming makes the command file appear whole, so the
    // controller never reads half a line.
    fs::rename(temporary, layout_.runtime_dir() / "windows-controller.command");
    const fs::path reply = layout_.runtime_dir() / ("windows-controller.response." + id);
    if (!test_support::eventually([&] { return fs::exists(reply); }, limit)) {
        return "(no reply)";
    }
    std::string text = test_support::read_bytes(reply);
    // A new Session on the same runtime directory starts its counter again at 1, so the reply is
    // removed once it has been read.
    fs::remove(reply);
    return text;
}

bool port_opens(std::uint16_t port, std::chrono::milliseconds limit) {
    return test_support::eventually(
        [&] {
            return net::connect_to(*net::loopback_address("127.0.0.1", port), 100ms).has_value();
        },
        limit);
}

namespace {

// Reports every byte as consumed, so curl drops the body without failing the transfer.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

}  // namespace

Fetched fetch(const std::string& url, const Proxy& proxy) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    EXPECT_TRUE(initialised);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return {0, "curl_easy_init failed"};
    }
    const std::string ca = test_support::TestAuthority::get().ca_file().string();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (proxy.user) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxy.user->c_str());
    }
    if (proxy.password) {
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxy.password->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, proxy.tunnel ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 4000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 8000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(curl);
    Fetched fetched;
    // With no response from the target, status 0 falls back to the proxy's answer to CONNECT, so a
    // refused tunnel (say 407) still shows as a status. error is set whenever the transfer failed,
    // even when there is a status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
    if (fetched.status == 0) {
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &fetched.status);
    }
    if (code != CURLE_OK) {
        fetched.error = curl_easy_strerror(code);
    }
    curl_easy_cleanup(curl);
    return fetched;
}

std::string converse(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
    auto socket = net::connect_to(*net::loopback_address("127.0.0.1", port));
    EXPECT_TRUE(socket.has_value()) << port;
    if (!socket || !socket->send_all(bytes)) {
        return {};
    }
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Collects replies until the peer closes, a receive fails or limit runs out. Each receive
    // waits only for the time left, and whatever arrived is returned.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return received;
        }
        auto chunk = socket->receive(left);
        if (!chunk || chunk->empty()) {
            return received;
        }
        received += *chunk;
    }
}

World::World() {
    auto started = Generate204Server::start();
    EXPECT_TRUE(started.has_value());
    if (started) {
        endpoint = std::move(*started);
    }
    VpnAccounts accounts;
    accounts.vless_users.push_back(*uuid::parse(VLESS_ID));
    accounts.hysteria2_passwords.emplace_back(HYSTERIA2_PASSWORD);
    auto server = TestVpnServer::start(std::move(accounts));
    EXPECT_TRUE(server.has_value());
    if (server) {
        vpn = std::move(*server);
    }
}

fs::path World::write(std::string_view name, const json::Value& config) const {
    fs::path file = layout.root() / std::string(name);
    test_support::write_bytes(file, json::to_text(config));
    return file;
}

void World::install_xhttp() const {
    // Picks a free loopback port for the bridge, or 0 if none was found. The bridge listens there
    // and forwards to the VPN server's port. The tunnel's outbound uses the bridge port, and its
    // direct rule at /route/rules/0 matches the server's port.
    const std::uint16_t bridge_port = net::free_loopback_port().value_or(0);
    json::Value bridge = fixture("xhttp-bridge.json");
    set(bridge, "/inbounds/0/port", bridge_port);
    set(bridge, "/outbounds/0/settings/port", vpn->port());
    json::Value tun = fixture("xhttp-tun.json");
    set(tun, "/outbounds/0/server_port", bridge_port);
    set(tun, "/route/rules/0/port/0", vpn->port());
    fs::create_directories(layout.runtime_dir());
    test_support::write_bytes(layout.runtime_dir() / "windows-xray-bridge.json",
                              json::to_text(bridge));
    test_support::write_bytes(layout.runtime_dir() / "windows-vpn.json", json::to_text(tun));
}

}  // namespace tovrin::standins::loopback
