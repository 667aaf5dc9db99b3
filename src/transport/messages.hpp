#pragma once

#include <string_view>

// The transport code's own texts, shown to the user as they stand.
namespace tovrin::transport::messages {

// XHTTP extra parameters.
inline constexpr std::string_view UNSUPPORTED_XHTTP_EXTRA =
    "Неподдерживаемые расширенные параметры XHTTP";

}  // namespace tovrin::transport::messages
