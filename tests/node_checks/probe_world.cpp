/*
 * Builds the shared surroundings of the node-check tests: a local HTTP server whose routes reveal
 * the order and overlap of connectivity checks, a world holding a test VPN server and two 204
 * servers, outbounds aimed at that VPN server, and /proc readers that inspect the processes a
 * check starts. ProbeWorld::context ties these together, pointing checks at the endpoints and
 * making the probe program the executable to launch. The /proc helpers rely on the Linux process
 * filesystem.
 */
#include "probe_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/uuid.hpp"
#include "platform/platform.hpp"

namespace tovrin::node_checks::testing_world {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path comes from the TOVRIN_PROBE_PROGRAM macro, which must be defined when this file
// compiles.
fs::path probe_program() {
    return TOVRIN_PROBE_PROGRAM;
}

// Every route is registered before binding. Binding picks a free loopback port, and serving starts
// on its own thread last, so port_ is known and all routes exist before any request can arrive.
PlainEndpoints::PlainEndpoints() {
    server_.Get("/generate_204", [](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
    });
    server_.Get("/ok200", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("fine", "text/plain");
    });
    // Sets fast_answered_ under slow_mutex_ and wakes any waiting /slow_204, so a slow request in
    // flight answers only after this one.
    server_.Get("/fast_204", [this](const httplib::Request&, httplib::Response& response) {
        response.status = 204;
        const std::lock_guard lock(slow_mutex_);
        fast_answered_ = true;
        slow_changed_.notify_all();
    });
    server_.Get("/slow_204", [this](const httplib::Request&, httplib::Response& response) {
        // Time is taken on arrival, so slow_held_ covers the wait for /fast_204 plus SLOW_HOLD.
        // For example, a fast answer 200 ms later gives about 1200 ms.
        const auto received = std::chrono::steady_clock::now();
        {
            std::unique_lock lock(slow_mutex_);
            // Gives up after 5 s if /fast_204 never answers. The lock is released before the
            // sleep, so /fast_204 and slow_held() are not blocked during the hold.
            slow_changed_.wait_for(lock, std::chrono::seconds(5),
                                   [this] { return fast_answered_; });
        }
        std::this_thread::sleep_for(SLOW_HOLD);
        response.status = 204;
        const std::lock_guard lock(slow_mutex_);
        slow_held_ = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - received);
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/generate_204", 302);
    });
    // Counts requests inside the handler. A second arrival increments meetings_ and wakes the
    // first, and the first waits up to 2 s for meetings_ to pass the value it saw on entry. Two
    // overlapping requests therefore both get 204 and add 2 to met_, while a lone request gets 503
    // after 2 s.
    server_.Get("/together", [this](const httplib::Request&, httplib::Response& response) {
        std::unique_lock lock(together_mutex_);
        const std::size_t before = meetings_;
        bool met = ++together_inside_ > 1;
        if (met) {
            ++meetings_;
            together_changed_.notify_all();
        } else {
            met = together_changed_.wait_for(lock, std::chrono::seconds(2),
                                             [&] { return meetings_ > before; });
        }
        --together_inside_;
        met_ += met ? 1 : 0;
        response.status = met ? 204 : 503;
    });
    // The port chosen by bind_to_any_port is kept for url().
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_.emplace(server_);
}

// Stops serving before the mutexes and state that the handlers use are destroyed.
PlainEndpoints::~PlainEndpoints() {
    serving_->stop();
}

std::string PlainEndpoints::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::chrono::milliseconds PlainEndpoints::slow_held() const {
    const std::lock_guard lock(slow_mutex_);
    return slow_held_;
}

std::size_t PlainEndpoints::met() const {
    std::lock_guard lock(together_mutex_);
    return met_;
}

// The VPN server admits only VLESS_ID and HYSTERIA2_PASSWORD, which the outbound builders below
// use. Failures are reported with EXPECT_TRUE because gtest's ASSERT macros cannot be used in a
// constructor.
ProbeWorld::ProbeWorld() {
    standins::VpnAccounts accounts;
    accounts.vless_users.push_back(*uuid::parse(VLESS_ID));
    accounts.hysteria2_passwords.emplace_back(HYSTERIA2_PASSWORD);
    auto server = standins::TestVpnServer::start(std::move(accounts));
    EXPECT_TRUE(server.has_value());
    vpn = std::move(server.value());
    auto one = standins::Generate204Server::start();
    auto two = standins::Generate204Server::start();
    EXPECT_TRUE(one.has_value() && two.has_value());
    first = std::move(one.value());
    second = std::move(two.value());
}

json::Value ProbeWorld::hysteria2() const {
    json::Value outbound = json::Value::parse(R"({
        "type": "hysteria2", "tag": "selected-app-vpn", "server": "127.0.0.1",
        "tls": {"enabled": true, "server_name": "hy.example.com"}})");
    // The port is known only once the VPN server has started, so it is filled in here; the
    // uint64_t makes it an unsigned JSON number.
    outbound["server_port"] = std::uint64_t{vpn->port()};
    outbound["password"] = HYSTERIA2_PASSWORD;
    return outbound;
}

json::Value ProbeWorld::vless_reality() const {
    json::Value outbound = json::Value::parse(R"({
        "type": "vless", "tag": "selected-app-vpn", "server": "127.0.0.1",
        "flow": "xtls-rprx-vision",
        "tls": {"enabled": true, "server_name": "www.example.com",
                "utls": {"enabled": true, "fingerprint": "chrome"},
                "reality": {"enabled": true, "public_key": "K2", "short_id": "ab"}}})");
    outbound["server_port"] = std::uint64_t{vpn->port()};
    outbound["uuid"] = VLESS_ID;
    return outbound;
}

// Same user id as vless_reality, but with an xhttp transport and another server name.
json::Value ProbeWorld::vless_xhttp() const {
    json::Value outbound = json::Value::parse(R"({
        "type": "vless", "tag": "selected-app-vpn", "server": "127.0.0.1",
        "tls": {"enabled": true, "server_name": "cdn.example.net",
                "utls": {"enabled": true, "fingerprint": "chrome"},
                "reality": {"enabled": true, "public_key": "K2", "short_id": "ab"}},
        "transport": {"type": "xhttp", "path": "/", "host": "", "mode": "auto", "extra": {}}})");
    outbound["server_port"] = std::uint64_t{vpn->port()};
    outbound["uuid"] = VLESS_ID;
    return outbound;
}

// resolve_resource captures the paths by value, so it stays usable after this call returns, and a
// missing resource directory is passed on as its error. An empty endpoints list means the two 204
// servers, and own_executable is set so that checks launch probe_program().
NodeCheckContext ProbeWorld::context(const std::vector<std::string>& endpoints) const {
    NodeCheckContext context;
    const AppPaths paths = layout.paths();
    context.resolve_resource = [paths](std::string_view relative) -> Result<fs::path> {
        auto dir = paths.resource_dir();
        if (!dir) {
            return std::unexpected(dir.error());
        }
        return *dir / relative;
    };
    context.endpoints =
        endpoints.empty() ? std::vector<std::string>{first->url(), second->url()} : endpoints;
    context.launcher.own_executable = [] { return Result<fs::path>(probe_program()); };
    // Starting the probe process and its core may take long on a busy machine.
    context.timings.port_wait_limit = 20s;
    return context;
}

// Scans the numeric entries of /proc and keeps those whose PPid equals parent and whose State does
// not start with Z. A process that ends mid-scan fails read_file and is skipped. If /proc cannot
// be opened, the error_code overload yields no entries, so the result is empty.
std::vector<std::uint32_t> children_of(std::uint32_t parent) {
    std::vector<std::uint32_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto status = platform::read_file(entry.path() / "status");
        if (!status) {
            continue;
        }
        const auto field = [&](std::string_view key) -> std::string {
            // Fields look like "PPid:" then a tab then the value, which runs to the line end;
            // substr clamps when no newline follows. A missing key gives an empty string, which
            // never equals a pid.
            const std::size_t at = status->find(std::string(key) + ":\t");
            if (at == std::string::npos) {
                return {};
            }
            const std::size_t start = at + key.size() + 2;
            return status->substr(start, status->find('\n', start) - start);
        };
        if (field("PPid") == std::to_string(parent) && !field("State").starts_with("Z")) {
            children.push_back(static_cast<std::uint32_t>(std::stoul(name)));
        }
    }
    return children;
}

// cmdline holds the arguments separated by NUL bytes, and each piece is compared whole, so a mere
// prefix does not match. A last piece with no trailing NUL is still compared, because substr with
// npos takes the rest. An unreadable file gives false.
bool has_argument(std::uint32_t process, std::string_view argument) {
    auto line = platform::read_file("/proc/" + std::to_string(process) + "/cmdline");
    if (!line) {
        return false;
    }
    std::size_t start = 0;
    while (start < line->size()) {
        const std::size_t end = line->find('\0', start);
        if (std::string_view(*line).substr(start, end - start) == argument) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace tovrin::node_checks::testing_world
