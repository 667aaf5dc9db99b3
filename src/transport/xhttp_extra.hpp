#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"
#include "common/json.hpp"

namespace tovrin::transport {

// The longest `extra` text that is read at all.
inline constexpr std::size_t MAX_XHTTP_EXTRA_BYTES = 4096;

// Checks the JSON text of a share link's XHTTP `extra` parameter: an object with only the known
// tuning keys, each of its type and within its range. Returns the object as read (empty text
// gives an empty object), or the one message for every refusal.
Result<json::Value> validate_xhttp_extra(std::string_view text);

}  // namespace tovrin::transport
