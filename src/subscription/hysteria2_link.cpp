#include "subscription/hysteria2_link.hpp"

#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "common/url.hpp"
#include "subscription/messages.hpp"
#include "subscription/share_link.hpp"

namespace tovrin::subscription {

namespace {

constexpr std::uint16_t DEFAULT_PORT = 443;
// The limit counts bytes after percent-decoding: a 4096-byte password is kept and a 4097-byte one
// is refused.
constexpr std::size_t MAX_PASSWORD_BYTES = 4096;

// fail takes a std::string, so the message constant is copied here.
std::unexpected<Error> refuse(std::string_view message) {
    return fail(std::string(message));
}

}  // namespace

Result<StoredServer> parse_hysteria2_link(std::string_view link, std::size_t index) {
    const auto url = url::parse(link);
    if (!url) {
        return refuse(messages::INVALID_HYSTERIA2);
    }
    if (url->scheme != "hysteria2" && url->scheme != "hy2") {
        return refuse(messages::WRONG_PROTOCOL);
    }
    // A host of type empty has no server to write into "server" or to use as the SNI fallback.
    if (!url->host || url->host->type == url::HostType::empty) {
        return refuse(messages::NO_SERVER);
    }

    // The whole user information is the password: "user" or "user:password", decoded once, so
    // that "%40" and a raw "@" before the last one both stand for "@".
    std::string password = url->username;
    // The colon is restored only when a password part is non-empty: "a:b@host" gives "a:b" and
    // "a@host" gives "a".
    if (!url->password.empty()) {
        password += ':';
        password += url->password;
    }
    password = url::percent_decode(password);
    // Percent-decoding can produce any bytes, so UTF-8 is checked on the decoded text and not on
    // the link.
    if (!text::is_valid_utf8(password)) {
        return refuse(messages::HYSTERIA2_PASSWORD_ENCODING);
    }
    // The explicit length 3 makes the NUL byte one of the searched characters; a plain literal
    // would end at it.
    if (password.empty() || password.size() > MAX_PASSWORD_BYTES ||
        password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return refuse(messages::NO_VALID_PASSWORD);
    }

    // The query is split once here, and each later lookup scans these pairs.
    const QueryPairs query = link_query_pairs(*url);
    // An absent key counts as "0". The check is case-sensitive: "1", "true" or "False" refuse the
    // link, while "", "0" and "false" pass.
    const auto insecure = link_query_field(query, "insecure", "0");
    if (!insecure)
        return std::unexpected(insecure.error());
    const auto allow_insecure = link_query_field(query, "allowInsecure", "0");
    if (!allow_insecure)
        return std::unexpected(allow_insecure.error());
    for (const std::string& value : {*insecure, *allow_insecure}) {
        if (!value.empty() && value != "0" && value != "false") {
            return refuse(messages::TLS_VERIFICATION_OFF);
        }
    }

    // A key given with an empty value passes, just like an absent one; any other value refuses the
    // whole link.
    for (const std::string_view key : {"mport", "pinSHA256"}) {
        const auto value = link_query_field(query, key, "");
        if (!value)
            return std::unexpected(value.error());
        if (!value->empty()) {
            return refuse(messages::HYSTERIA2_PARAMETERS);
        }
    }

    // The hostname serves both as "server" and as the TLS server_name when the link has no sni.
    const std::string server = url->hostname();
    // A link with "sni=" and nothing after it stores an empty server_name, because a key that is
    // present keeps its empty value.
    const auto sni = link_query_field(query, "sni", server);
    if (!sni)
        return std::unexpected(sni.error());

    json::Value outbound = json::Value::object();
    outbound["type"] = "hysteria2";
    outbound["tag"] = OUTBOUND_TAG;
    outbound["server"] = server;
    outbound["server_port"] = std::uint64_t{url->port.value_or(DEFAULT_PORT)};
    outbound["password"] = std::move(password);
    outbound["tls"] = {{"enabled", true}, {"server_name", *sni}};

    // With no obfs, or an empty one, no "obfs" object is written, and obfs-password is then never
    // read or checked for repeats.
    const auto obfs = link_query_field(query, "obfs", "");
    if (!obfs)
        return std::unexpected(obfs.error());
    if (!obfs->empty()) {
        const auto obfs_password = link_query_field(query, "obfs-password", "");
        if (!obfs_password)
            return std::unexpected(obfs_password.error());
        if (*obfs != "salamander" || obfs_password->empty()) {
            return refuse(messages::HYSTERIA2_OBFUSCATION);
        }
        outbound["obfs"] = {{"type", "salamander"}, {"password", *obfs_password}};
    }

    // index 0 gives id "server-1", and the name falls back to "Сервер 1" when the fragment leaves
    // nothing.
    return StoredServer{
        .id = server_id(index),
        .name = server_display_name(link_fragment_text(*url), index),
        .protocol = std::string(messages::LABEL_HYSTERIA2),
        .outbound = std::move(outbound),
    };
}

}  // namespace tovrin::subscription
