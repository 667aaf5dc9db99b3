/*
 * Implements the test VPN server's line framing and two loopback servers built on net::Server.
 * vpn_request_line and parse_vpn_request_line convert between VpnRequest and the text line, the
 * credential hex-encoded. The TestVpnServer handler reads one line, matches the credential against
 * the accounts and connects to a loopback target, then relays both ways. Each handler holds shared
 * pointers to its accounts, counters or Seen record, which the public accessors read from other
 * threads.
 */
#include "test_vpn_server.hpp"

#include <algorithm>
#include <mutex>

#include "base/numbers.hpp"

namespace tovrin::standins {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Two lower-case digits per byte, high nibble first: byte 0xA7 gives "a7".
std::string to_hex(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(HEX_DIGITS[value >> 4]);
        text.push_back(HEX_DIGITS[value & 15]);
    }
    return text;
}

// Only lower-case digits are read, as to_hex writes them; "A7" or an odd length such as "a7f"
// gives nothing.
std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// Compares without stopping at the first difference, so the time taken says nothing of where.
bool same_secret(std::string_view a, std::string_view b) {
    // A length mismatch ends at once, so only the length can show in the time taken.
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // OR-ing each byte pair's XOR leaves difference non-zero once any pair differs.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

// Splits on single spaces and keeps empty pieces: "a  b" gives "a", "", "b". A doubled blank thus
// changes the part count and the request is refused.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(' ', start);
        parts.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

}  // namespace

std::string vpn_request_line(const VpnRequest& request) {
    return std::string(VPN_FRAMING_TAG) + " " +
           (request.protocol == VpnProtocol::vless ? "vless" : "hysteria2") + " " +
           to_hex(request.credential) + " " + request.host + " " + std::to_string(request.port) +
           "\n";
}

std::optional<VpnRequest> parse_vpn_request_line(std::string_view line) {
    const auto parts = split_blanks(line);
    // An empty host is refused here; an empty credential is refused after decoding.
    if (parts.size() != 5 || parts[0] != VPN_FRAMING_TAG || parts[3].empty()) {
        return std::nullopt;
    }
    VpnRequest request;
    if (parts[1] == "vless") {
        request.protocol = VpnProtocol::vless;
    } else if (parts[1] == "hysteria2") {
        request.protocol = VpnProtocol::hysteria2;
    } else {
        return std::nullopt;
    }
    auto credential = from_hex(parts[2]);
    const auto port = parse_u32_decimal(parts[4]);
    // "0" and "70000" fail the range check, and a leading plus sign is refused explicitly.
    if (!credential || credential->empty() || !port || *port == 0 || *port > 65535 ||
        parts[4].front() == '+') {
        return std::nullopt;
    }
    request.credential = std::move(*credential);
    request.host = std::string(parts[3]);
    request.port = static_cast<std::uint16_t>(*port);
    return request;
}

Result<std::unique_ptr<TestVpnServer>> TestVpnServer::start(VpnAccounts accounts,
                                                            std::uint16_t port) {
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<TestVpnServer> server(new TestVpnServer());
    // One immutable copy of the accounts, shared by pointer, lets every connection read the lists
    // without a lock.
    auto shared = std::make_shared<const VpnAccounts>(std::move(accounts));
    auto counters = server->counters_;
    auto handler = [shared, counters](net::Socket& client) {
        auto refuse = [&](std::string_view why) {
            ++counters->refused;
            (void)client.send_all("ERROR " + std::string(why) + "\n");
        };
        std::string buffer;
        auto end = client.receive_until(buffer, "\n", VPN_REQUEST_LIMIT);
        // No line within VPN_REQUEST_LIMIT: the connection closes without an answer and without
        // counting a refusal.
        if (!end) {
            return;
        }
        // *end counts through the line feed, so *end - 1 drops it before parsing.
        auto request = parse_vpn_request_line(std::string_view(buffer).substr(0, *end - 1));
        if (!request) {
            refuse("malformed request");
            return;
        }
        bool known = false;
        if (request->protocol == VpnProtocol::vless) {
            for (const auto& user : shared->vless_users) {
                known = known ||
                        same_secret(request->credential,
                                    std::string_view(reinterpret_cast<const char*>(user.data()),
                                                     user.size()));
            }
        } else {
            for (const auto& password : shared->hysteria2_passwords) {
                known = known || same_secret(request->credential, password);
            }
        }
        if (!known) {
            refuse(request->protocol == VpnProtocol::vless ? "unknown user id" : "wrong password");
            return;
        }
        const auto target = net::loopback_address(request->host, request->port);
        if (!target) {
            refuse("target not on loopback: " + request->host);
            return;
        }
        auto upstream = net::connect_to(*target);
        if (!upstream) {
            refuse("cannot reach " + target->text() + ": " + upstream.error().message);
            return;
        }
        // Counted once the target connects, before "OK" is sent.
        ++counters->opened;
        // Bytes the client sent after the line feed, already read into buffer, go to the target
        // first so none are lost.
        if (!client.send_all("OK\n") || !upstream->send_all(buffer.substr(*end))) {
            return;
        }
        net::relay(client, *upstream);
    };
    auto address = net::loopback_address("127.0.0.1", port);
    auto listening = net::Server::start(*address, std::move(handler));
    if (!listening) {
        return std::unexpected(listening.error());
    }
    server->server_ = std::move(*listening);
    return server;
}

struct Generate204Server::Seen {
    std::atomic<std::size_t> hits = 0;
    std::mutex mutex;
    std::string last_request;
};

Result<std::unique_ptr<Generate204Server>> Generate204Server::start(std::uint16_t port) {
    std::unique_ptr<Generate204Server> server(new Generate204Server());
    server->seen_ = std::make_shared<Seen>();
    auto seen = server->seen_;
    auto handler = [seen](net::Socket& client) {
        std::string buffer;
        // The head is read up to its blank line, at most 64 KiB; without one the connection is
        // dropped unanswered.
        auto end = client.receive_until(buffer, "\r\n\r\n", std::size_t{64} * 1024);
        if (!end) {
            return;
        }
        // Subtracting 4 drops the blank line: "GET / HTTP/1.1\r\nHost: x\r\n\r\n" keeps "GET /
        // HTTP/1.1\r\nHost: x".
        const std::string head = buffer.substr(0, *end - 4);
        {
            // The lock pairs with last_request(), which reads this string from another thread.
            std::lock_guard guard(seen->mutex);
            seen->last_request = head;
        }
        const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
        // Exact lines only: "GET /generate_204?x HTTP/1.1" or another method gets 404.
        const bool check =
            line == "GET /generate_204 HTTP/1.1" || line == "HEAD /generate_204 HTTP/1.1" ||
            line == "GET /generate_204 HTTP/1.0" || line == "HEAD /generate_204 HTTP/1.0";
        if (check) {
            ++seen->hits;
            (void)client.send_all(
                "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            (void)client.send_all(
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        // Half-closing lets the client see the end of the answer before net::drain takes the
        // connection.
        client.shutdown_sending();
        net::drain(client);
    };
    auto address = net::loopback_address("127.0.0.1", port);
    auto listening = net::Server::start(*address, std::move(handler));
    if (!listening) {
        return std::unexpected(listening.error());
    }
    server->server_ = std::move(*listening);
    return server;
}

std::string Generate204Server::url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/generate_204";
}

std::size_t Generate204Server::hits() const {
    // hits is atomic, so no lock is needed here, unlike last_request.
    return seen_->hits;
}

std::string Generate204Server::last_request() const {
    // Copied under the lock, so a handler writing concurrently never tears the result.
    std::lock_guard guard(seen_->mutex);
    return seen_->last_request;
}

}  // namespace tovrin::standins
