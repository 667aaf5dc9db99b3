/*
 * Serves one accepted client as an HTTP or SOCKS5 proxy and relays its traffic to a target reached
 * through `dial`. The HTTP path reads and parses the whole request head and checks Basic
 * credentials when an account is given. It then either tunnels a CONNECT or rewrites an
 * absolute-form request into origin form. The SOCKS5 path reads the greeting, the login and the
 * request field by field, using exact-length reads. On both paths, bytes already read from either
 * side are passed on before `net::relay` takes over.
 */
#include "proxies.hpp"

#include <arpa/inet.h>

#include <vector>

#include "base/numbers.hpp"
#include "common/base64.hpp"

namespace tovrin::standins {

namespace {

// Largest request head accepted, with its terminator. A client that sends more without a blank
// line is dropped without an answer.
constexpr std::size_t HEAD_LIMIT = std::size_t{64} * 1024;

// Walks every byte of equal-length inputs and ORs the differences. The time taken depends on the
// length, not on where the first mismatch lies.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// `extra` must be whole header lines, each ending in CRLF. The send result is ignored; shutting
// down sending lets the client read the end of the stream after the empty body.
void answer(net::Socket& client, std::string_view status, std::string_view extra = {}) {
    std::string response = "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) +
                           "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)client.send_all(response);
    client.shutdown_sending();
}

struct Header {
    std::string_view name;
    std::string_view value;
};

struct Request {
    std::string_view method;
    std::string_view target;
    std::string_view version;
    std::vector<Header> headers;
};

std::optional<Request> parse_head(std::string_view head) {
    Request request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (first == 0 || second == std::string_view::npos ||
        line.find(' ', second + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    request.version = line.substr(second + 1);
    if (request.target.empty() ||
        (request.version != "HTTP/1.1" && request.version != "HTTP/1.0")) {
        return std::nullopt;
    }
    // Each later line is a header, and the last one ends where find gives npos. An empty line, a
    // missing or leading colon, or a blank before the colon rejects the whole head.
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view header = head.substr(start, line_end - start);
        const std::size_t colon = header.find(':');
        if (colon == 0 || colon == std::string_view::npos || header.find_first_of(" \t") < colon) {
            return std::nullopt;
        }
        request.headers.push_back({header.substr(0, colon), trim_blanks(header.substr(colon + 1))});
    }
    return request;
}

// "host:port" with an IPv6 host in brackets; `default_port` when the port is left out.
std::optional<Target> parse_authority(std::string_view authority,
                                      std::optional<std::uint16_t> default_port) {
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    // A bracketed IPv6 host keeps its brackets, so "[::1]:8443" gives host "[::1]" and port 8443.
    // Only a colon may follow the bracket.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
            has_port = true;
        }
    } else {
        // The last colon splits host from port, so "localhost:8080" gives "localhost" and 8080.
        const std::size_t colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            has_port = true;
        }
    }
    if (host.empty() || host.find_first_of("@/ ") != std::string_view::npos) {
        return std::nullopt;
    }
    Target target{std::string(host), 0};
    if (!has_port) {
        if (!default_port) {
            return std::nullopt;
        }
        target.port = *default_port;
        return target;
    }
    // A leading '+', port 0 and values above 65535 are refused.
    const auto number = parse_u32_decimal(port);
    if (!number || port.starts_with('+') || *number == 0 || *number > 65535) {
        return std::nullopt;
    }
    target.port = static_cast<std::uint16_t>(*number);
    return target;
}

// Only the first Proxy-Authorization header decides, and its name may be in any letter case. Its
// scheme must be Basic, and its base64 must decode to user and password split at the first colon,
// so a password may contain colons. Both comparisons run before being combined.
bool authorised(const Request& request, const Account& account) {
    for (const Header& header : request.headers) {
        if (!equals_ignoring_ascii_case(header.name, "Proxy-Authorization")) {
            continue;
        }
        const std::string_view value = header.value;
        const std::size_t blank = value.find(' ');
        if (blank == std::string_view::npos ||
            !equals_ignoring_ascii_case(value.substr(0, blank), "Basic")) {
            return false;
        }
        const auto decoded =
            base64::decode(trim_blanks(value.substr(blank + 1)), base64::Variant::standard);
        if (!decoded) {
            return false;
        }
        const std::size_t colon = decoded->find(':');
        if (colon == std::string::npos) {
            return false;
        }
        const bool user = same_secret(std::string_view(*decoded).substr(0, colon), account.user);
        const bool password =
            same_secret(std::string_view(*decoded).substr(colon + 1), account.password);
        return user && password;
    }
    return false;
}

// Connects through the outbound, answering the client itself when that fails.
std::optional<Upstream> reach(net::Socket& client, const Outbound& outbound, const Target& target) {
    auto upstream = dial(outbound, target);
    if (!upstream) {
        // A target off loopback gets 403; a failing or refusing outbound gets 502.
        answer(client, upstream.error().failure == DialFailure::not_loopback ? "403 Forbidden"
                                                                             : "502 Bad Gateway");
        return std::nullopt;
    }
    return std::move(*upstream);
}

}  // namespace

void serve_http_proxy(net::Socket& client, const std::optional<Account>& account,
                      const Outbound& outbound) {
    std::string buffer;
    // A close before any request, a head over HEAD_LIMIT and the timeout all end here without an
    // answer.
    auto end = client.receive_until(buffer, "\r\n\r\n", HEAD_LIMIT);
    if (!end) {
        return;  // nothing asked (a port check), or nothing readable
    }
    // `*end` is just past "\r\n\r\n", so four bytes come off. `rest` holds what the client sent
    // after the head, and it must reach the target.
    const std::string head = buffer.substr(0, *end - 4);
    const std::string rest = buffer.substr(*end);
    const auto request = parse_head(head);
    if (!request) {
        answer(client, "400 Bad Request");
        return;
    }
    if (account && !authorised(*request, *account)) {
        answer(client, "407 Proxy Authentication Required",
               "Proxy-Authenticate: Basic realm=\"tovrin\"\r\n");
        return;
    }

    if (request->method == "CONNECT") {
        // CONNECT takes no default port, so the port is required.
        const auto target = parse_authority(request->target, std::nullopt);
        if (!target) {
            answer(client, "400 Bad Request");
            return;
        }
        auto upstream = reach(client, outbound, *target);
        if (!upstream) {
            return;
        }
        // The 200 goes out only after the target is reached. Then the target's early bytes go to
        // the client and the client's leftover bytes go to the target.
        if (!client.send_all("HTTP/1.1 200 Connection established\r\n\r\n") ||
            !client.send_all(upstream->early) || !upstream->socket.send_all(rest)) {
            return;
        }
        net::relay(client, upstream->socket);
        return;
    }

    // Other methods must use the absolute form with the http scheme, matched in any letter case.
    constexpr std::string_view SCHEME = "http://";
    if (request->target.size() < SCHEME.size() ||
        !equals_ignoring_ascii_case(request->target.substr(0, SCHEME.size()), SCHEME)) {
        answer(client, "400 Bad Request");
        return;
    }
    const std::string_view after = request->target.substr(SCHEME.size());
    const std::size_t path_start = after.find_first_of("/?");
    const auto target = parse_authority(after.substr(0, path_start), 80);
    if (!target) {
        answer(client, "400 Bad Request");
        return;
    }
    std::string path =
        path_start == std::string_view::npos ? "/" : std::string(after.substr(path_start));
    if (path.front() == '?') {
        path.insert(path.begin(), '/');
    }
    std::string forwarded =
        std::string(request->method) + " " + path + " " + std::string(request->version) + "\r\n";
    // Proxy credentials and connection-management headers are dropped. Connection: close makes the
    // target end its stream after the response, which lets the relay finish.
    for (const Header& header : request->headers) {
        if (equals_ignoring_ascii_case(header.name, "Proxy-Authorization") ||
            equals_ignoring_ascii_case(header.name, "Proxy-Connection") ||
            equals_ignoring_ascii_case(header.name, "Connection") ||
            equals_ignoring_ascii_case(header.name, "Keep-Alive")) {
            continue;
        }
        forwarded.append(header.name).append(": ").append(header.value).append("\r\n");
    }
    forwarded += "Connection: close\r\n\r\n";
    auto upstream = reach(client, outbound, *target);
    if (!upstream) {
        return;
    }
    if (!upstream->socket.send_all(forwarded) || !upstream->socket.send_all(rest) ||
        !client.send_all(upstream->early)) {
        return;
    }
    net::relay(client, upstream->socket);
}

void serve_socks5(net::Socket& client, const Account& account, const Outbound& outbound) {
    std::string greeting;
    if (!client.receive_exactly(2, greeting) || greeting[0] != '\x05') {
        return;
    }
    std::string methods;
    if (!client.receive_exactly(static_cast<unsigned char>(greeting[1]), methods)) {
        return;
    }
    // Only method 2 (user name and password) is accepted. Without it the client gets 0xFF, meaning
    // no acceptable method.
    if (methods.find('\x02') == std::string::npos) {
        (void)client.send_all(std::string("\x05\xff", 2));
        return;
    }
    if (!client.send_all(std::string("\x05\x02", 2))) {
        return;
    }
    std::string login;
    // RFC 1929 login: version 1, then the user and the password, each after a one-byte length.
    if (!client.receive_exactly(2, login) || login[0] != '\x01') {
        return;
    }
    std::string user;
    std::string length;
    std::string password;
    if (!client.receive_exactly(static_cast<unsigned char>(login[1]), user) ||
        !client.receive_exactly(1, length) ||
        !client.receive_exactly(static_cast<unsigned char>(length[0]), password)) {
        return;
    }
    // Both comparisons run before either result is used. A mismatch answers status 1.
    const bool user_matches = same_secret(user, account.user);
    const bool password_matches = same_secret(password, account.password);
    if (!user_matches || !password_matches) {
        (void)client.send_all(std::string("\x01\x01", 2));
        return;
    }
    if (!client.send_all(std::string("\x01\x00", 2))) {
        return;
    }

    auto reply = [&](char code) {
        return client.send_all(std::string("\x05", 1) + code +
                               std::string("\x00\x01\0\0\0\0\0\0", 8));
    };
    // The address and port are read in full before the command is checked.
    std::string request;
    if (!client.receive_exactly(4, request) || request[0] != '\x05') {
        return;
    }
    Target target;
    std::string address;
    switch (request[3]) {
        case '\x01': {
            if (!client.receive_exactly(4, address)) {
                return;
            }
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, address.data(), text, sizeof text);
            target.host = text;
            break;
        }
        case '\x04': {
            if (!client.receive_exactly(16, address)) {
                return;
            }
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
            target.host = text;
            break;
        }
        case '\x03': {
            std::string size;
            if (!client.receive_exactly(1, size) ||
                !client.receive_exactly(static_cast<unsigned char>(size[0]), address)) {
                return;
            }
            target.host = address;
            break;
        }
        default:
            (void)reply('\x08');  // address type not supported
            return;
    }
    std::string port;
    if (!client.receive_exactly(2, port)) {
        return;
    }
    target.port = static_cast<std::uint16_t>(static_cast<unsigned char>(port[0]) << 8 |
                                             static_cast<unsigned char>(port[1]));
    // Only CONNECT (command 1) is served; other commands get status 7.
    if (request[1] != '\x01') {
        (void)reply('\x07');  // command not supported
        return;
    }
    auto upstream = dial(outbound, target);
    if (!upstream) {
        (void)reply(upstream.error().failure == DialFailure::not_loopback ? '\x02' : '\x01');
        return;
    }
    if (!reply('\x00') || !client.send_all(upstream->early)) {
        return;
    }
    net::relay(client, upstream->socket);
}

}  // namespace tovrin::standins
