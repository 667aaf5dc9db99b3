/*
 * User-facing texts of the update commands; the channel, check and download code copies one into a
 * std::string and passes it to fail, so each check reports its failure with one of these.
 */
#pragma once

#include <string_view>

// The update subsystem's own texts, shown to the user as they stand.
namespace tovrin::updates::messages {

// Update state.
inline constexpr std::string_view OPERATION_INTERRUPTED =
    "Операция обновления прервана. Попробуйте ещё раз.";

// Update channel and signatures.
inline constexpr std::string_view BAD_ENDPOINT = "Некорректный адрес обновлений";
// Used both when the "updater" entry gives only one of key and endpoints, and by download_update
// when no channel is configured at all.
inline constexpr std::string_view CHANNEL_NOT_READY = "Канал обновлений пока недоступен";
inline constexpr std::string_view BAD_KEY = "Некорректный ключ обновлений";
// Used when the signature text does not decode as base64 UTF-8 or does not parse as a minisign
// signature file.
inline constexpr std::string_view BAD_SIGNATURE_TEXT = "Подпись обновления недействительна";
// Used for any verdict other than valid, including a signature made with another key id.
inline constexpr std::string_view SIGNATURE_MISMATCH =
    "Подпись обновления недействительна. Установка отменена.";

// Update check.
inline constexpr std::string_view BUSY = "Обновление уже выполняется";
// Ends the whole check when the builder refuses an endpoint; the remaining endpoints are not
// asked.
inline constexpr std::string_view CHANNEL_UNAVAILABLE = "Канал обновлений недоступен";
inline constexpr std::string_view CHECK_SETUP_FAILED = "Не удалось подготовить проверку обновлений";
// Recorded only when no endpoint gave an answer that ends the check.
inline constexpr std::string_view CHECK_FAILED =
    "Не удалось проверить обновления. Попробуйте позже.";

// Update download.
inline constexpr std::string_view CHECK_FIRST = "Сначала проверьте обновления";
inline constexpr std::string_view UNSAFE_PACKAGE_URL = "Небезопасный адрес обновления";
inline constexpr std::string_view DOWNLOAD_NOT_STARTED = "Не удалось начать загрузку";
inline constexpr std::string_view DOWNLOAD_FAILED = "Не удалось скачать обновление";
inline constexpr std::string_view PACKAGE_TOO_LARGE = "Пакет обновления слишком большой";
// Used for http::Failure::body, a transfer that failed while the body was arriving.
inline constexpr std::string_view DOWNLOAD_INTERRUPTED = "Загрузка прервалась. Попробуйте ещё раз.";
inline constexpr std::string_view EMPTY_PACKAGE = "Получен пустой пакет обновления";

// Update install.
inline constexpr std::string_view DOWNLOAD_FIRST = "Сначала скачайте и проверьте обновление";
inline constexpr std::string_view INSTALL_FAILED =
    "Не удалось установить обновление. Попробуйте ещё раз.";
inline constexpr std::string_view INSTALL_INCOMPLETE = "Не удалось завершить установку";

}  // namespace tovrin::updates::messages
