/*
 * Turns one vless share link into a stored server whose outbound is sing-box JSON. The UUID comes
 * from the URL's user part and everything else from query fields read through link_query_field,
 * whose errors are passed on unchanged. The checks on security, encryption, verification,
 * transport, server name, key and flow all run before the outbound is built. XHTTP settings are
 * added last, including the extra text checked by transport::validate_xhttp_extra.
 */
#include "subscription/vless_link.hpp"

#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/uuid.hpp"
#include "subscription/messages.hpp"
#include "subscription/share_link.hpp"
#include "transport/xhttp_extra.hpp"

namespace tovrin::subscription {

namespace {

// These are upper bounds in bytes for the XHTTP path and host query values.
constexpr std::size_t MAX_XHTTP_PATH_BYTES = 2048;
constexpr std::size_t MAX_XHTTP_HOST_BYTES = 253;

std::unexpected<Error> refuse(std::string_view message) {
    return fail(std::string(message));
}

bool has_line_break_or_nul(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; the literal alone would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_verification_on(std::string_view value) {
    return value == "0" || value == "false";
}

}  // namespace

Result<StoredServer> parse_vless_link(std::string_view link, std::size_t index) {
    const auto url = url::parse(link);
    // A link without a usable host is refused as invalid before any query field is read.
    if (!url || url->scheme != "vless" || !url->host || url->host->type == url::HostType::empty) {
        return refuse(messages::INVALID_VLESS);
    }
    if (!url->port) {
        return refuse(messages::VLESS_NO_PORT);
    }

    // The identifier is kept as written, braces or "urn:uuid:" included.
    std::string uuid = url::percent_decode(url->username);
    // The decoded text must be UTF-8 and parse as a UUID. The stored value is that decoded text,
    // not a normalized form.
    if (!text::is_valid_utf8(uuid) || !uuid::parse(uuid)) {
        return refuse(messages::VLESS_INVALID_UUID);
    }

    const QueryPairs query = link_query_pairs(*url);
    const auto security = link_query_field(query, "security", "");
    if (!security)
        return std::unexpected(security.error());
    const auto type = link_query_field(query, "type", "tcp");
    if (!type)
        return std::unexpected(type.error());
    const bool reality = *security == "reality";
    const bool xhttp = *type == "xhttp";
    // Accepted are security reality with any type, or tls only with type xhttp. For example,
    // security=tls&type=tcp is refused here, and so is a missing security, which reads as an empty
    // string.
    if (!reality && !(*security == "tls" && xhttp)) {
        return refuse(messages::VLESS_SECURITY);
    }

    const auto encryption = link_query_field(query, "encryption", "none");
    if (!encryption)
        return std::unexpected(encryption.error());
    if (*encryption != "none") {
        return refuse(messages::VLESS_ENCRYPTION);
    }

    // Both spellings are checked, and each defaults to "0". Any value other than "0" or "false",
    // for example "1", is refused.
    for (const std::string_view key : {"insecure", "allowInsecure"}) {
        const auto value = link_query_field(query, key, "0");
        if (!value)
            return std::unexpected(value.error());
        if (!is_verification_on(*value)) {
            return refuse(messages::TLS_VERIFICATION_REQUIRED);
        }
    }

    // This runs after the security check, so reality with a type such as ws fails here with the
    // transport message.
    if (*type != "tcp" && *type != "raw" && !xhttp) {
        return refuse(messages::VLESS_TRANSPORT);
    }

    const auto sni = link_query_field(query, "sni", "");
    if (!sni)
        return std::unexpected(sni.error());
    const auto public_key = link_query_field(query, "pbk", "");
    if (!public_key)
        return std::unexpected(public_key.error());
    // sni is required in both modes; pbk only when security is reality.
    if (sni->empty() || (reality && public_key->empty())) {
        return refuse(messages::REALITY_SNI_OR_KEY);
    }

    const auto flow = link_query_field(query, "flow", "");
    if (!flow)
        return std::unexpected(flow.error());
    // A non-empty flow must be the vision flow and is not allowed with XHTTP.
    if (!flow->empty() && (*flow != "xtls-rprx-vision" || xhttp)) {
        return refuse(messages::VLESS_FLOW);
    }

    std::string name = server_display_name(link_fragment_text(*url), index);

    const auto fingerprint = link_query_field(query, "fp", "chrome");
    if (!fingerprint)
        return std::unexpected(fingerprint.error());
    const auto short_id = link_query_field(query, "sid", "");
    if (!short_id)
        return std::unexpected(short_id.error());

    json::Value outbound = json::Value::object();
    outbound["type"] = "vless";
    outbound["tag"] = OUTBOUND_TAG;
    outbound["server"] = url->hostname();
    outbound["server_port"] = std::uint64_t{*url->port};
    outbound["uuid"] = std::move(uuid);
    // tls is a reference into outbound, so the fields set through it land in outbound["tls"].
    json::Value& tls = outbound["tls"];
    tls["enabled"] = true;
    tls["server_name"] = *sni;
    tls["utls"] = {{"enabled", true}, {"fingerprint", *fingerprint}};
    // The reality block is built for every link and removed again below when security is tls.
    tls["reality"] = {{"enabled", true}, {"public_key", *public_key}, {"short_id", *short_id}};

    if (!reality) {
        tls.erase("reality");
        const auto alpn = link_query_field(query, "alpn", "");
        if (!alpn)
            return std::unexpected(alpn.error());
        if (!alpn->empty()) {
            json::Value items = json::Value::array();
            std::size_t start = 0;
            // Splits on commas: "h2,http/1.1" yields ["h2","http/1.1"]. In "h2," the empty item
            // after the comma is refused like an unknown name.
            while (true) {
                const std::size_t comma = alpn->find(',', start);
                const std::string item = alpn->substr(start, comma - start);
                if (item != "h2" && item != "h3" && item != "http/1.1") {
                    return refuse(messages::UNSUPPORTED_ALPN);
                }
                items.push_back(item);
                if (comma == std::string::npos) {
                    break;
                }
                start = comma + 1;
            }
            tls["alpn"] = std::move(items);
        }
    }

    if (!flow->empty()) {
        outbound["flow"] = *flow;
    }

    if (xhttp) {
        const auto mode = link_query_field(query, "mode", "auto");
        if (!mode)
            return std::unexpected(mode.error());
        if (*mode != "auto" && *mode != "stream-one" && *mode != "packet-up" &&
            *mode != "stream-up") {
            return refuse(messages::XHTTP_MODE);
        }
        const auto path = link_query_field(query, "path", "/");
        if (!path)
            return std::unexpected(path.error());
        const auto host = link_query_field(query, "host", "");
        if (!host)
            return std::unexpected(host.error());
        // The path must start with "/", and neither path nor host may contain a line break or NUL.
        // An empty host passes.
        if (!path->starts_with('/') || path->size() > MAX_XHTTP_PATH_BYTES ||
            has_line_break_or_nul(*path) || host->size() > MAX_XHTTP_HOST_BYTES ||
            has_line_break_or_nul(*host)) {
            return refuse(messages::XHTTP_PARAMETERS);
        }
        const auto extra_text = link_query_field(query, "extra", "");
        if (!extra_text)
            return std::unexpected(extra_text.error());
        auto extra = transport::validate_xhttp_extra(*extra_text);
        // A failure of the extra check is returned as is, like the query-field errors.
        if (!extra)
            return std::unexpected(extra.error());
        outbound["transport"] = {{"type", "xhttp"},
                                 {"path", *path},
                                 {"host", *host},
                                 {"mode", *mode},
                                 {"extra", std::move(*extra)}};
    }

    // The id depends only on index, so the caller's count of accepted servers decides the
    // numbering.
    return StoredServer{
        .id = server_id(index),
        .name = std::move(name),
        .protocol =
            std::string(xhttp ? messages::LABEL_VLESS_XHTTP : messages::LABEL_VLESS_REALITY),
        .outbound = std::move(outbound),
    };
}

}  // namespace tovrin::subscription
