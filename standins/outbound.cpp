/*
 * Opens a connection to a loopback target through either outbound kind and returns the socket with
 * any target bytes already read. `dial` checks the target's host and port before choosing a
 * branch, so a refused target sends nothing and reports not_loopback. The VPN branch sends one
 * request line and waits for a line reading "OK". The SOCKS branch goes through the RFC 1928
 * greeting, the RFC 1929 login and a CONNECT request, reading each answer before the next step.
 * Each later failure is reported as unreachable, with a readable detail.
 */
#include "outbound.hpp"

#include <arpa/inet.h>

namespace tovrin::standins {

namespace {

std::unexpected<DialError> unreachable(std::string detail) {
    return std::unexpected(DialError{DialFailure::unreachable, std::move(detail)});
}

std::expected<Upstream, DialError> through_vpn_server(const VpnOutbound& outbound,
                                                      const Target& target) {
    const auto server = net::loopback_address(outbound.server, outbound.port);
    if (!server) {
        return unreachable("the server " + outbound.server + " is not on loopback");
    }
    auto socket = net::connect_to(*server);
    if (!socket) {
        return unreachable(socket.error().message);
    }
    VpnRequest request{outbound.protocol, outbound.credential, target.host, target.port};
    if (auto sent = socket->send_all(vpn_request_line(request)); !sent) {
        return unreachable(sent.error().message);
    }
    std::string buffer;
    // The answer is one newline-ended line of at most 4096 bytes. Target bytes may arrive in the
    // same read, so `buffer` can hold more than the line.
    auto end = socket->receive_until(buffer, "\n", 4096);
    if (!end) {
        return unreachable("the server did not answer: " + end.error().message);
    }
    // `*end` points just past the newline, so dropping one byte leaves the line. Anything other
    // than exactly "OK" is a refusal, and its text goes into the detail.
    const std::string line = buffer.substr(0, *end - 1);
    if (line != "OK") {
        return unreachable("the server refused: " + line);
    }
    return Upstream{std::move(*socket), buffer.substr(*end)};
}

// RFC 1928 with the user name and password method of RFC 1929.
std::expected<Upstream, DialError> through_socks(const SocksOutbound& outbound,
                                                 const Target& target) {
    // Each length goes out as a single byte, and RFC 1929 allows 1 to 255 bytes. Empty or longer
    // credentials are refused before connecting.
    if (outbound.user.size() > 255 || outbound.password.size() > 255 || outbound.user.empty() ||
        outbound.password.empty()) {
        return unreachable("the SOCKS credentials do not fit RFC 1929");
    }
    const auto proxy = net::loopback_address("127.0.0.1", outbound.port);
    auto socket = net::connect_to(*proxy);
    if (!socket) {
        return unreachable(socket.error().message);
    }
    std::string reply;
    // Greeting: version 5, one method, method 2 (user name and password). The proxy must choose
    // that method.
    if (!socket->send_all(std::string("\x05\x01\x02", 3)) || !socket->receive_exactly(2, reply) ||
        reply != std::string("\x05\x02", 2)) {
        return unreachable("the SOCKS proxy does not take a password");
    }
    // Login: subnegotiation version 1, then each field after its one-byte length. A nonzero second
    // reply byte is a refusal.
    std::string login = "\x01";
    login += static_cast<char>(outbound.user.size());
    login += outbound.user;
    login += static_cast<char>(outbound.password.size());
    login += outbound.password;
    reply.clear();
    if (!socket->send_all(login) || !socket->receive_exactly(2, reply) || reply[1] != 0) {
        return unreachable("the SOCKS proxy refused the password");
    }

    std::string connect("\x05\x01\x00", 3);
    std::string host = target.host;
    // SOCKS carries the bare address, so the brackets of "[::1]" come off before parsing.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned char v4[4];
    unsigned char v6[16];
    if (::inet_pton(AF_INET, host.c_str(), v4) == 1) {
        connect += '\x01';
        connect.append(reinterpret_cast<const char*>(v4), 4);
    } else if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
        connect += '\x04';
        connect.append(reinterpret_cast<const char*>(v6), 16);
    } else {
        connect += '\x03';
        connect += static_cast<char>(host.size());
        connect += host;
    }
    // Port in network order: 8080 is 0x1F90, sent as 0x1F then 0x90.
    connect += static_cast<char>(target.port >> 8);
    connect += static_cast<char>(target.port & 0xff);
    reply.clear();
    if (!socket->send_all(connect) || !socket->receive_exactly(4, reply)) {
        return unreachable("the SOCKS proxy did not answer");
    }
    if (reply[1] != 0) {
        return unreachable("the SOCKS proxy refused the target (reply " +
                           std::to_string(static_cast<unsigned char>(reply[1])) + ")");
    }
    // The reply ends with the proxy's bound address and port, whose size depends on the type in
    // byte 3. IPv4 needs 6 more bytes and IPv6 needs 18; a domain needs its length plus 2, e.g. 11
    // after a length byte of 9. These bytes are read and discarded, so the socket is left at the
    // first byte from the target.
    std::size_t rest = 0;
    std::string length;
    switch (reply[3]) {
        case '\x01':
            rest = 4 + 2;
            break;
        case '\x04':
            rest = 16 + 2;
            break;
        case '\x03':
            if (!socket->receive_exactly(1, length)) {
                return unreachable("the SOCKS proxy did not answer");
            }
            rest = static_cast<unsigned char>(length[0]) + 2u;
            break;
        default:
            return unreachable("the SOCKS proxy answered with an unknown address type");
    }
    std::string bound;
    if (!socket->receive_exactly(rest, bound)) {
        return unreachable("the SOCKS proxy did not answer");
    }
    return Upstream{std::move(*socket), {}};
}

}  // namespace

std::expected<Upstream, DialError> dial(const Outbound& outbound, const Target& target) {
    if (target.port == 0 || !net::loopback_address(target.host, target.port)) {
        return std::unexpected(DialError{DialFailure::not_loopback,
                                         "the target " + target.host + " is not on loopback"});
    }
    if (const auto* vpn = std::get_if<VpnOutbound>(&outbound)) {
        return through_vpn_server(*vpn, target);
    }
    return through_socks(std::get<SocksOutbound>(outbound), target);
}

}  // namespace tovrin::standins
