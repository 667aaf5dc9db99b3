#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"
#include "subscription/stored_subscription.hpp"

namespace tovrin::subscription {

// A `hysteria2://` or `hy2://` share link as a stored server with a sing-box Hysteria2
// outbound: a password, certificate verification, one port (443 by default), no pinning, and
// no obfuscation or "salamander" with a password. `index` as for parse_vless_link.
Result<StoredServer> parse_hysteria2_link(std::string_view link, std::size_t index);

}  // namespace tovrin::subscription
