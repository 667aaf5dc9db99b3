#include "subscription/subscription_body.hpp"

#include <optional>
#include <string>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "subscription/hysteria2_link.hpp"
#include "subscription/messages.hpp"
#include "subscription/vless_link.hpp"

namespace tovrin::subscription {

namespace {

constexpr std::string_view LINK_MARK = "://";

// Lines split at LF, each trimmed of Unicode white space (a CR before the LF with it), empty
// lines dropped. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text::trim_white_space(text.substr(start, end - start));
        if (!line.empty()) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// Base64 text may be broken into lines and indented: these bytes are dropped before decoding.
// A vertical tab is not among them.
std::string without_base64_white_space(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> decode_base64_body(std::string_view body) {
    const std::string compact = without_base64_white_space(body);
    for (const base64::Variant variant : base64::VARIANTS_IN_ORDER) {
        if (auto decoded = base64::decode(compact, variant)) {
            return decoded;
        }
    }
    return std::nullopt;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

Result<SubscriptionBody> parse_subscription_body(std::string_view body) {
    // A plain body is UTF-8 with a line that holds "://". Neither a line break nor white space is
    // part of that mark, so some line holds it exactly when the body does, and a base64 body is
    // known as such without splitting it into lines.
    const bool plain = body.find(LINK_MARK) != std::string_view::npos && text::is_valid_utf8(body);

    std::string decoded;  // owns the lines of a base64 body
    if (!plain) {
        auto bytes = decode_base64_body(body);
        if (!bytes || !text::is_valid_utf8(*bytes)) {
            return fail(std::string(messages::UNSUPPORTED_BODY_FORMAT));
        }
        decoded = std::move(*bytes);
    }
    const std::vector<std::string_view> lines = split_lines(plain ? body : decoded);

    SubscriptionBody result;
    for (const std::string_view line : lines) {
        if (line.starts_with('#')) {
            continue;
        }
        const std::size_t mark = line.find(LINK_MARK);
        if (mark == std::string_view::npos) {
            ++result.skipped;
            continue;
        }
        const std::string scheme = ascii_lower(line.substr(0, mark));
        const std::size_t index = result.servers.size();
        std::optional<Result<StoredServer>> server;
        if (scheme == "vless") {
            server = parse_vless_link(line, index);
        } else if (scheme == "hysteria2" || scheme == "hy2") {
            server = parse_hysteria2_link(line, index);
        }
        if (!server || !server->has_value() || result.servers.size() >= MAX_SERVERS) {
            ++result.skipped;
            continue;
        }
        result.servers.push_back(std::move(**server));
    }

    if (result.servers.empty()) {
        return fail(std::string(messages::NO_SUPPORTED_SERVERS));
    }
    return result;
}

}  // namespace tovrin::subscription
