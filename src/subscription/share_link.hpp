#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "common/url.hpp"

// Rules that every share-link parser follows.
namespace tovrin::subscription {

// The tag every stored outbound carries.
inline constexpr std::string_view OUTBOUND_TAG = "selected-app-vpn";

// The most characters of a display name.
inline constexpr std::size_t MAX_DISPLAY_NAME_CHARS = 80;

// The value of the query parameter `key` (names compared exactly after decoding), `fallback`
// when the link has none; a key given more than once, even with equal values, is refused with
// the repeated-key message naming it. A key given with an empty value has the empty value.
Result<std::string> link_query_field(const url::Url& link, std::string_view key,
                                     std::string_view fallback);

// The query of a link split into its name/value pairs once, for a parser that reads many keys.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs link_query_pairs(const url::Url& link);

// link_query_field on pairs already split.
Result<std::string> link_query_field(const QueryPairs& pairs, std::string_view key,
                                     std::string_view fallback);

// The link's fragment percent-decoded, with U+FFFD for bytes that are not UTF-8; "" without one.
std::string link_fragment_text(const url::Url& link);

// The name shown for a server: `text` without control characters, cut to its first 80
// characters, then trimmed of white space; "Сервер <n>" when nothing is left. `index` is the
// number of servers accepted before this one, so n = index + 1.
std::string server_display_name(std::string_view name, std::size_t index);

// "server-<index + 1>".
std::string server_id(std::size_t index);

}  // namespace tovrin::subscription
