/*
 * Holds the helpers every share-link parser shares: query lookup that refuses repeated keys, the
 * fragment turned into a display name, and the server id. The Url overload of link_query_field
 * splits the query on every call, so a parser that reads several keys calls link_query_pairs once
 * and uses the pairs overload.
 */
#include "subscription/share_link.hpp"

#include "common/text.hpp"
#include "subscription/messages.hpp"

namespace tovrin::subscription {

Result<std::string> link_query_field(const url::Url& link, std::string_view key,
                                     std::string_view fallback) {
    return link_query_field(link_query_pairs(link), key, fallback);
}

QueryPairs link_query_pairs(const url::Url& link) {
    return url::parse_form_urlencoded(link.query.value_or(""));
}

Result<std::string> link_query_field(const QueryPairs& pairs, std::string_view key,
                                     std::string_view fallback) {
    const std::string* found = nullptr;
    for (const auto& [name, value] : pairs) {
        if (name != key) {
            continue;
        }
        // The second match fails even when both values are equal, so "sni=a&sni=a" is refused and
        // the error names sni.
        if (found) {
            return fail(messages::format(messages::REPEATED_FIELD, key));
        }
        found = &value;
    }
    return found ? *found : std::string(fallback);
}

std::string link_fragment_text(const url::Url& link) {
    return link.fragment ? text::decode_utf8_lossy(url::percent_decode(*link.fragment))
                         : std::string();
}

std::string server_display_name(std::string_view name, std::size_t index) {
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    // The limit counts kept code points, not bytes, and dropped control characters do not use it
    // up.
    while (pos < name.size() && count < MAX_DISPLAY_NAME_CHARS) {
        const auto cp = text::next_code_point(name, pos).value_or(text::REPLACEMENT_CHARACTER);
        if (text::is_control(cp)) {
            continue;
        }
        text::append_utf8(kept, cp);
        ++count;
    }
    const std::string_view trimmed = text::trim_white_space(kept);
    if (!trimmed.empty()) {
        return std::string(trimmed);
    }
    // index 0 gives "Сервер 1"; a name made only of white space or control characters also ends
    // here.
    return messages::format(messages::DEFAULT_SERVER_NAME, std::to_string(index + 1));
}

std::string server_id(std::size_t index) {
    return "server-" + std::to_string(index + 1);
}

}  // namespace tovrin::subscription
