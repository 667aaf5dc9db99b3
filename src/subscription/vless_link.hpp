#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"
#include "subscription/stored_subscription.hpp"

namespace tovrin::subscription {

// A `vless://` share link as a stored server with a sing-box VLESS outbound. Accepted are
// Reality over TCP ("tcp" or "raw", optionally with the "xtls-rprx-vision" flow), Reality over
// XHTTP and TLS over XHTTP, always with certificate verification and a TLS server name.
// `index` is the number of servers accepted before this one; it numbers the id and the default
// name. The checks run in a fixed order and the first refusal gives the message.
Result<StoredServer> parse_vless_link(std::string_view link, std::size_t index);

}  // namespace tovrin::subscription
