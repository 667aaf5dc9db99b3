#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/uuid.hpp"
#include "net.hpp"

// The test VPN server: what the stand-in cores reach at an outbound's `server:server_port` in
// place of a real VLESS or Hysteria2 server, and a local connectivity-check endpoint.
//
// Framing (core to server), one line ended by a line feed, at most 16 KiB:
//
//     TOVRIN-TEST-VPN/1 <protocol> <credential> <host> <port>
//
//   protocol    "vless" or "hysteria2"
//   credential  lower-case hexadecimal of the credential's bytes: the 16 bytes of the VLESS user
//               id, or the bytes of the Hysteria2 password
//   host        the target: an IPv4 literal, an IPv6 literal without brackets, or "localhost"
//   port        the target's port, decimal, 1 to 65535
//
// The server answers with one line: "OK" once it has connected to the target, after which the
// connection carries the target's bytes both ways until either side ends it; or "ERROR <why>"
// (an unknown user id or password, a malformed request, a target outside 127.0.0.0/8 and ::1,
// a target that cannot be reached), after which it closes the connection.
namespace tovrin::standins {

inline constexpr std::string_view VPN_FRAMING_TAG = "TOVRIN-TEST-VPN/1";
inline constexpr std::size_t VPN_REQUEST_LIMIT = std::size_t{16} * 1024;

enum class VpnProtocol { vless, hysteria2 };

struct VpnRequest {
    VpnProtocol protocol = VpnProtocol::vless;
    std::string credential;  // bytes
    std::string host;
    std::uint16_t port = 0;
};

// The request line, line feed included.
std::string vpn_request_line(const VpnRequest& request);
// A request line without its line feed; nothing when it is malformed.
std::optional<VpnRequest> parse_vpn_request_line(std::string_view line);

// Who the server lets in.
struct VpnAccounts {
    std::vector<uuid::Bytes> vless_users;
    std::vector<std::string> hysteria2_passwords;
};

class TestVpnServer {
  public:
    // Listens on 127.0.0.1 at `port` (0: a free port the system chooses).
    static Result<std::unique_ptr<TestVpnServer>> start(VpnAccounts accounts,
                                                        std::uint16_t port = 0);
    std::uint16_t port() const { return server_->port(); }
    // Requests that got "OK", and those that got "ERROR".
    std::size_t tunnels_opened() const { return counters_->opened; }
    std::size_t requests_refused() const { return counters_->refused; }
    void stop() { server_->stop(); }

  private:
    struct Counters {
        std::atomic<std::size_t> opened = 0;
        std::atomic<std::size_t> refused = 0;
    };
    TestVpnServer() = default;
    std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
    std::unique_ptr<net::Server> server_;
};

// An HTTP endpoint on 127.0.0.1 that answers GET and HEAD of /generate_204 with status 204 and
// every other request with 404, one request per connection.
class Generate204Server {
  public:
    static Result<std::unique_ptr<Generate204Server>> start(std::uint16_t port = 0);
    std::uint16_t port() const { return server_->port(); }
    // "http://127.0.0.1:<port>/generate_204"
    std::string url() const;
    // The requests answered with 204.
    std::size_t hits() const;
    // The head (request line and header lines) of the last request received.
    std::string last_request() const;
    void stop() { server_->stop(); }

  private:
    struct Seen;
    Generate204Server() = default;
    std::shared_ptr<Seen> seen_;
    std::unique_ptr<net::Server> server_;
};

}  // namespace tovrin::standins
