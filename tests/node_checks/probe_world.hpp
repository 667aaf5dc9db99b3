#pragma once

// What the node-check tests share: the stand-in cores laid out, a test VPN server that lets in
// one VLESS user and one Hysteria2 password, local connectivity-check endpoints, stored
// outbounds of each kind, and a look at the processes the checks start.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "node_checks/check_node.hpp"
#include "support/https_server.hpp"
#include "support/windows_layout.hpp"
#include "test_vpn_server.hpp"

namespace tovrin::node_checks::testing_world {

inline constexpr std::string_view VLESS_ID = "7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13";
inline constexpr std::string_view HYSTERIA2_PASSWORD = "hy2 secret:with@signs";

// The program run as the probe process: node-probe mode of the desktop program.
std::filesystem::path probe_program();

// A plain HTTP server on 127.0.0.1 with routes that answer 204 (/generate_204, /fast_204, and
// /slow_204 only once /fast_204 has answered, waiting up to 5 s for it, and SLOW_HOLD after
// that), 200 (/ok200) and a redirect (/redirect). /together answers 204 only to a request that
// another request to it overlapped, waiting up to 2 s for one, and 503 otherwise.
class PlainEndpoints {
  public:
    static constexpr std::chrono::milliseconds SLOW_HOLD{1000};

    PlainEndpoints();
    ~PlainEndpoints();
    std::string url(const std::string& path) const;
    // The requests to /together that met another.
    std::size_t met() const;
    // How long the last request to /slow_204 was held, from its arrival to its answer.
    std::chrono::milliseconds slow_held() const;

  private:
    mutable std::mutex slow_mutex_;
    std::condition_variable slow_changed_;
    bool fast_answered_ = false;
    std::chrono::milliseconds slow_held_{0};
    mutable std::mutex together_mutex_;
    std::condition_variable together_changed_;
    std::size_t together_inside_ = 0;
    std::size_t meetings_ = 0;
    std::size_t met_ = 0;
    httplib::Server server_;
    std::optional<test_support::ServingThread> serving_;
    int port_ = 0;
};

struct ProbeWorld {
    ProbeWorld();

    // Stored outbounds whose server is the test VPN server.
    json::Value hysteria2() const;
    json::Value vless_reality() const;
    json::Value vless_xhttp() const;

    // A context whose checks go to `endpoints` (by default the two 204 endpoints), with
    // timings that leave room for a slow machine where a test does not shorten them.
    NodeCheckContext context(const std::vector<std::string>& endpoints = {}) const;

    std::filesystem::path sing_box() const { return layout.windows_resources() / "sing-box.exe"; }
    std::filesystem::path xray() const { return layout.windows_resources() / "xray.exe"; }

    test_support::WindowsLayout layout;
    std::unique_ptr<standins::TestVpnServer> vpn;
    std::unique_ptr<standins::Generate204Server> first;
    std::unique_ptr<standins::Generate204Server> second;
};

// Process ids of the running children of a process (zombies not counted).
std::vector<std::uint32_t> children_of(std::uint32_t parent);
// Whether the process's command line holds this argument.
bool has_argument(std::uint32_t process, std::string_view argument);

}  // namespace tovrin::node_checks::testing_world
