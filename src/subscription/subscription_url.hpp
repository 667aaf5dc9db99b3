#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"
#include "common/url.hpp"

namespace tovrin::subscription {

// The longest subscription link accepted, in bytes.
inline constexpr std::size_t MAX_SUBSCRIPTION_URL_BYTES = 4096;

// Checks a subscription link (the caller trims it first where it should be trimmed): 1 to 4096
// bytes, a URL, plain https with a host and without user name, password or fragment (not even an
// empty "#"), and not a local or private IP address. Host names are not looked up. Returns the
// parsed URL, whose href is what is requested.
Result<url::Url> validate_subscription_url(std::string_view link);

}  // namespace tovrin::subscription
