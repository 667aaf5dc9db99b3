/*
 * Holds the subscription subsystem's user-facing texts, grouped by the step that raises them,
 * along with format, which fills a single "{}" placeholder. The link parsers and the stored-file
 * code pass these constants to fail in one of three ways: as they stand, through with_cause with a
 * system cause appended, or through format with a value. The two redirect texts are internal
 * reasons and are never shown.
 */
#pragma once

#include <string>
#include <string_view>

// The subscription subsystem's own texts, shown to the user as they stand.
namespace tovrin::subscription::messages {

// The stored subscription file.
inline constexpr std::string_view NO_DATA_DIR = "Не удалось найти каталог данных приложения";
// read_subscription_file wraps every read error except a missing or foreign file in this text,
// with the system's cause attached.
inline constexpr std::string_view READ_FAILED = "Не удалось прочитать подписку";
// Returned with ErrorKind::corrupt in two cases: when the bytes do not parse as a record, and when
// the name holds something no save wrote.
inline constexpr std::string_view CORRUPT =
    "Сохранённая подписка повреждена. Импортируйте её заново.";
// Returned with ErrorKind::unsupported for a well-formed record that has another version, no
// servers, or a selected id that matches none of them.
inline constexpr std::string_view UNSUPPORTED_FORMAT =
    "Сохранённая подписка имеет неподдерживаемый формат. Импортируйте её заново.";
// save_subscription returns this when the file's path has no parent directory to create.
inline constexpr std::string_view BAD_DIR = "Некорректный каталог подписки";
inline constexpr std::string_view CREATE_DIR_FAILED = "Не удалось создать каталог подписки";
inline constexpr std::string_view CREATE_FILE_FAILED = "Не удалось создать файл подписки";
inline constexpr std::string_view WRITE_FAILED = "Не удалось сохранить подписку";
// Raised only by the separate write of the final line feed, after the rest of the text was written
// successfully.
inline constexpr std::string_view FINISH_FAILED = "Не удалось завершить файл подписки";
// Also used when closing the temporary file fails after a successful sync.
inline constexpr std::string_view SYNC_FAILED = "Не удалось записать подписку на диск";
inline constexpr std::string_view ACTIVATE_FAILED = "Не удалось активировать подписку";

// The subscription view and the node-check work list.
inline constexpr std::string_view ADD_SUBSCRIPTION_FIRST = "Сначала добавьте подписку";
inline constexpr std::string_view TOO_MANY_SERVERS = "Слишком много серверов в подписке";

// Subscription links.
inline constexpr std::string_view ENTER_VALID_LINK = "Введите корректную ссылку подписки";
inline constexpr std::string_view INVALID_LINK = "Некорректная ссылка подписки";
inline constexpr std::string_view PLAIN_HTTPS_LINK_ONLY =
    "Ссылка подписки должна быть обычной HTTPS-ссылкой";
inline constexpr std::string_view LOCAL_ADDRESS =
    "Локальный адрес нельзя использовать как подписку";

// Subscription bodies.
inline constexpr std::string_view UNSUPPORTED_BODY_FORMAT =
    "Сервер вернул неподдерживаемый формат подписки";
// parse_subscription_body returns this when no line yields a server, however many lines were
// skipped.
inline constexpr std::string_view NO_SUPPORTED_SERVERS =
    "В подписке нет поддерживаемых серверов. Нужны VLESS Reality TCP, XHTTP или Hysteria2.";

// Rules shared by the share links: the repeated-key refusal and the name of a server without
// one of its own, each with a value in place of "{}".
inline constexpr std::string_view REPEATED_FIELD = "Поле {} повторяется в профиле";
// Filled with index + 1, so the first accepted server without a name is "Сервер 1".
inline constexpr std::string_view DEFAULT_SERVER_NAME = "Сервер {}";

// The servers' display labels.
inline constexpr std::string_view LABEL_VLESS_REALITY = "VLESS Reality";
inline constexpr std::string_view LABEL_VLESS_XHTTP = "VLESS XHTTP";
// Stored as the protocol of every server that parse_hysteria2_link accepts.
inline constexpr std::string_view LABEL_HYSTERIA2 = "Hysteria2";

// VLESS share links.
inline constexpr std::string_view INVALID_VLESS = "Некорректный VLESS-профиль";
inline constexpr std::string_view VLESS_NO_PORT = "В VLESS-профиле отсутствует порт";
inline constexpr std::string_view VLESS_INVALID_UUID = "Некорректный UUID в VLESS-профиле";
inline constexpr std::string_view VLESS_SECURITY = "Поддерживаются VLESS Reality и XHTTP с TLS";
inline constexpr std::string_view VLESS_ENCRYPTION = "Неподдерживаемое шифрование VLESS";
inline constexpr std::string_view TLS_VERIFICATION_REQUIRED =
    "Проверка TLS-сертификата обязательна";
inline constexpr std::string_view VLESS_TRANSPORT = "Неподдерживаемый транспорт VLESS";
inline constexpr std::string_view REALITY_SNI_OR_KEY =
    "В Reality-профиле отсутствуют SNI или публичный ключ";
inline constexpr std::string_view VLESS_FLOW = "VLESS-профиль использует неподдерживаемый flow";
inline constexpr std::string_view UNSUPPORTED_ALPN = "Неподдерживаемый ALPN";
inline constexpr std::string_view XHTTP_MODE = "Неподдерживаемый режим XHTTP";
inline constexpr std::string_view XHTTP_PARAMETERS = "Некорректные параметры XHTTP";

// Hysteria2 share links.
inline constexpr std::string_view INVALID_HYSTERIA2 = "Некорректный профиль Hysteria2";
// Raised when the URL's scheme is neither "hysteria2" nor "hy2".
inline constexpr std::string_view WRONG_PROTOCOL = "Некорректный протокол";
inline constexpr std::string_view NO_SERVER = "В профиле отсутствует сервер";
inline constexpr std::string_view HYSTERIA2_PASSWORD_ENCODING = "Некорректный пароль Hysteria2";
// One text covers an empty password, one over 4096 bytes, and one holding CR, LF or NUL.
inline constexpr std::string_view NO_VALID_PASSWORD = "В профиле отсутствует корректный пароль";
// Raised when insecure or allowInsecure holds anything other than "", "0" or "false".
inline constexpr std::string_view TLS_VERIFICATION_OFF =
    "Профили без проверки TLS не поддерживаются";
// Raised by any non-empty value of mport or pinSHA256.
inline constexpr std::string_view HYSTERIA2_PARAMETERS = "Неподдерживаемые параметры Hysteria2";
// Raised when obfs is set to anything but "salamander", or is "salamander" with no obfs-password.
inline constexpr std::string_view HYSTERIA2_OBFUSCATION = "Неподдерживаемая маскировка Hysteria2";

// Download, refresh and selection.
inline constexpr std::string_view CLIENT_SETUP_FAILED = "Не удалось подготовить загрузку подписки";
inline constexpr std::string_view DOWNLOAD_FAILED =
    "Не удалось загрузить подписку. Проверьте ссылку и подключение к интернету.";
// Filled with the status text, for example format(HTTP_STATUS, "404").
inline constexpr std::string_view HTTP_STATUS = "Сервер подписки вернул HTTP {}";
inline constexpr std::string_view TOO_LARGE = "Подписка слишком большая";
inline constexpr std::string_view BODY_FAILED = "Соединение прервалось при загрузке подписки";
inline constexpr std::string_view SELECTED_SERVER_GONE =
    "В обновлённой подписке нет выбранного сервера. Сохранённая подписка не изменена.";
inline constexpr std::string_view IMPORT_FIRST = "Сначала импортируйте подписку";
inline constexpr std::string_view SERVER_NOT_FOUND = "Выбранный сервер не найден в подписке";

// Why a redirect was not followed; never shown, the download's own message is.
inline constexpr std::string_view TOO_MANY_REDIRECTS = "слишком много перенаправлений";
inline constexpr std::string_view INSECURE_REDIRECT = "небезопасное перенаправление";

// A message with "{}" in it, the value put in that place.
inline std::string format(std::string_view message, std::string_view value) {
    // Only the first "{}" is replaced; any later one stays in the text as written.
    const std::size_t at = message.find("{}");
    // When there is no "{}", at is npos and substr keeps the whole message, so the value lands at
    // its end: format("abc", "1") gives "abc1".
    std::string text(message.substr(0, at));
    text.append(value);
    if (at != std::string_view::npos) {
        // Skips the two placeholder bytes: "Сервер {}" with "7" leaves an empty tail and gives
        // "Сервер 7".
        text.append(message.substr(at + 2));
    }
    return text;
}
}  // namespace tovrin::subscription::messages
