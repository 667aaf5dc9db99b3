#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/platform.hpp"
#include "support/windows_layout.hpp"
#include "test_vpn_server.hpp"

// What the stand-in tests share: the product-form fixtures, stand-in cores run as real
// processes, and an HTTP client that goes through a proxy as the client's probes do.
namespace tovrin::standins::loopback {

// The VLESS user id and Hysteria2 password the fixtures' servers use, and the fixtures' bridge
// and probe passwords.
inline constexpr std::string_view VLESS_ID = "8a3b0f0e-5d2c-4b7a-9e1f-6c4d2a8b0e13";
inline constexpr std::string_view HYSTERIA2_PASSWORD = "hy2 secret:with@signs";
inline constexpr std::string_view BRIDGE_PASSWORD = "0f7f2b4e-3c1a-4d8e-9b6a-2f5c8e1d7a90";
inline constexpr std::string_view PROBE_PASSWORD = "5b0e1f6a-2c4d-4e8f-a1b2-c3d4e5f60718";

// A fixture of tests/fixtures/standins.
json::Value fixture(std::string_view name);
// Sets the value at a JSON pointer.
void set(json::Value& document, const std::string& pointer, json::Value value);

// A stand-in core (or any program) running as a child of the test; ended when destroyed, within
// a few seconds whatever it does (asked to end, then killed).
class Child {
  public:
    // Starts `program`; `input`, when given, is written to its standard input, which is then
    // closed. With `wait_started` it waits until the program writes "started".
    Child(const std::filesystem::path& program, std::vector<std::string> arguments,
          std::optional<std::string> input = std::nullopt, bool wait_started = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    platform::Process& process() { return *process_; }
    std::uint32_t id() const { return process_->id(); }
    bool running();

  private:
    std::optional<platform::Process> process_;
};

// A controller stand-in serving this test process, spoken to through its request and reply
// files.
class Session {
  public:
    explicit Session(const test_support::WindowsLayout& layout);

    // The reply to one request, or "(no reply)" when none came within `limit`.
    std::string request(std::string_view command,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::uint32_t controller_id() const { return controller_->id(); }

  private:
    const test_support::WindowsLayout& layout_;
    std::optional<Child> controller_;
    int requests_ = 0;
};

// Whether something accepts connections on 127.0.0.1:port, waiting at most `limit`.
bool port_opens(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// What an HTTP request through a proxy came to: the final status (the proxy's own answer to a
// CONNECT when it refused the tunnel), or 0 with libcurl's error text.
struct Fetched {
    long status = 0;
    std::string error;
};

struct Proxy {
    std::string url;  // "http://127.0.0.1:P" or "socks5://127.0.0.1:P"
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool tunnel = false;  // CONNECT also for http:// targets
};

// GET `url` through the proxy; https:// targets are verified against the test authority.
Fetched fetch(const std::string& url, const Proxy& proxy);

// Sends `bytes` to 127.0.0.1:port and gives what comes back until the peer closes, or until
// `limit` has passed.
std::string converse(std::uint16_t port, std::string_view bytes,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));

// The loopback world of a test: the stand-ins laid out, a connectivity-check endpoint, and the
// test VPN server that lets in the fixtures' VLESS user and Hysteria2 password.
struct World {
    World();
    test_support::WindowsLayout layout;
    std::unique_ptr<Generate204Server> endpoint;
    std::unique_ptr<TestVpnServer> vpn;

    std::filesystem::path sing_box() const { return layout.windows_resources() / "sing-box.exe"; }
    std::filesystem::path xray() const { return layout.windows_resources() / "xray.exe"; }
    // Writes a configuration under the layout's root.
    std::filesystem::path write(std::string_view name, const json::Value& config) const;
    // Puts the XHTTP pair of configurations in the runtime directory, reaching the VPN server.
    void install_xhttp() const;
};

}  // namespace tovrin::standins::loopback
