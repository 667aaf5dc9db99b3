#pragma once

#include <string_view>

// The subscription subsystem's own texts, shown to the user as they stand.
namespace tovrin::subscription::messages {

// The stored subscription file.
inline constexpr std::string_view NO_DATA_DIR = "Не удалось найти каталог данных приложения";
inline constexpr std::string_view READ_FAILED = "Не удалось прочитать подписку";
inline constexpr std::string_view CORRUPT =
    "Сохранённая подписка повреждена. Импортируйте её заново.";
inline constexpr std::string_view UNSUPPORTED_FORMAT =
    "Сохранённая подписка имеет неподдерживаемый формат. Импортируйте её заново.";
inline constexpr std::string_view BAD_DIR = "Некорректный каталог подписки";
inline constexpr std::string_view CREATE_DIR_FAILED = "Не удалось создать каталог подписки";
inline constexpr std::string_view CREATE_FILE_FAILED = "Не удалось создать файл подписки";
inline constexpr std::string_view WRITE_FAILED = "Не удалось сохранить подписку";
inline constexpr std::string_view FINISH_FAILED = "Не удалось завершить файл подписки";
inline constexpr std::string_view SYNC_FAILED = "Не удалось записать подписку на диск";
inline constexpr std::string_view ACTIVATE_FAILED = "Не удалось активировать подписку";

// The subscription view and the node-check work list.
inline constexpr std::string_view ADD_SUBSCRIPTION_FIRST = "Сначала добавьте подписку";
inline constexpr std::string_view TOO_MANY_SERVERS = "Слишком много серверов в подписке";

}  // namespace tovrin::subscription::messages
