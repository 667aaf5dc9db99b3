/*
 * Holds the fixed texts returned as errors by the XHTTP extra check, the outbound conversion and
 * the bridge builder. Each is a string_view over a literal, which callers copy into a std::string
 * when they fail with it.
 */
#pragma once

#include <string_view>

// The transport code's own texts, shown to the user as they stand.
namespace tovrin::transport::messages {

// XHTTP extra parameters.
inline constexpr std::string_view UNSUPPORTED_XHTTP_EXTRA =
    "Неподдерживаемые расширенные параметры XHTTP";

// xray outbound.
inline constexpr std::string_view NEEDS_OTHER_CORE = "Для этого подключения требуется другое ядро";
// Returned by required_string for any field that is absent, not a string or empty, so it covers
// many different gaps in a profile.
inline constexpr std::string_view INCOMPLETE_PROFILE =
    "Профиль подключения неполный. Обновите подписку.";
inline constexpr std::string_view VLESS_NEEDS_REALITY = "Этот профиль VLESS требует Reality";
inline constexpr std::string_view XHTTP_FLOW_UNSUPPORTED = "XHTTP не поддерживает указанный flow";

// xray bridge.
inline constexpr std::string_view LOCAL_PORT_UNAVAILABLE = "Не удалось выделить локальный порт";
inline constexpr std::string_view LOCAL_PORT_UNKNOWN = "Не удалось определить локальный порт";
inline constexpr std::string_view BAD_PORT = "Некорректный порт";
inline constexpr std::string_view SERVER_ADDRESS_UNKNOWN =
    "Не удалось определить адрес VPN-сервера";
inline constexpr std::string_view NO_IPV4_ADDRESS = "У сервера нет доступного IPv4-адреса";

}  // namespace tovrin::transport::messages
