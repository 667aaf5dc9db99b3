/*
 * Holds the connection subsystem's user-facing Russian texts as string_view constants, grouped by
 * the step that fails. The request code returns several of them as failure texts. A few are
 * fragments that begin with punctuation or end in a space so they can be joined to other text.
 */
#pragma once

#include <string_view>

// The connection subsystem's own texts, shown to the user as they stand.
namespace tovrin::controller::messages {

// Connect sequence.
inline constexpr std::string_view NO_SUBSCRIPTION =
    "Сначала импортируйте подписку и выберите сервер";
// The chosen server can no longer be found.
inline constexpr std::string_view SELECTED_SERVER_GONE = "Выбранный сервер больше не найден";
// Unknown connection mode.
inline constexpr std::string_view UNKNOWN_MODE = "Неизвестный режим подключения";
// Asks the user to pick at least one application.
inline constexpr std::string_view NO_APPS_SELECTED = "Выберите хотя бы одно приложение";
inline constexpr std::string_view APP_NOT_SELECTABLE = "Приложение нельзя выбрать";
// The 32 is part of the text alone and is not taken from any constant here.
inline constexpr std::string_view TOO_MANY_APPS = "Можно выбрать не более 32 приложений";
// Asks the user to disconnect the VPN first, in another window or in the current one.
inline constexpr std::string_view VPN_ALREADY_RUNNING =
    "Сначала отключите VPN в другом или текущем окне Tovrin.";
// XHTTP failures, one per step: prepare, save, check, profile rejected, and removing the old
// profile.
inline constexpr std::string_view XHTTP_PREPARE_FAILED = "Не удалось подготовить XHTTP";
inline constexpr std::string_view XHTTP_SAVE_FAILED = "Не удалось сохранить XHTTP";
inline constexpr std::string_view XHTTP_CHECK_FAILED = "Не удалось проверить XHTTP";
inline constexpr std::string_view XHTTP_PROFILE_REJECTED = "Профиль XHTTP не прошёл проверку";
inline constexpr std::string_view XHTTP_CLEANUP_FAILED = "Не удалось очистить старый профиль XHTTP";
// Configuration failures, one per step: create, write, finish, save and check.
inline constexpr std::string_view CONFIG_CREATE_FAILED = "Не удалось создать конфигурацию";
inline constexpr std::string_view CONFIG_WRITE_FAILED = "Не удалось записать конфигурацию";
inline constexpr std::string_view CONFIG_FINISH_FAILED = "Не удалось завершить конфигурацию";
inline constexpr std::string_view CONFIG_SAVE_FAILED = "Не удалось сохранить конфигурацию";
inline constexpr std::string_view CONFIG_CHECK_FAILED = "Не удалось проверить конфигурацию";
// The core rejected the profile; advises updating the subscription.
inline constexpr std::string_view PROFILE_REJECTED =
    "Профиль не прошёл проверку ядром. Обновите подписку.";
// After "start" the XHTTP bridge's port must be held by the bridge core alone: another program
// there would get the tunnel's proxy password and all its traffic. The tunnel is then stopped.
inline constexpr std::string_view BRIDGE_PORT_TAKEN =
    "Локальный порт XHTTP занят другой программой";
// The XHTTP core did not open its local port.
inline constexpr std::string_view BRIDGE_PORT_UNCONFIRMED =
    "Ядро XHTTP не открыло свой локальный порт";
// Begins with ". " so it continues another message: the VPN is off, connect again.
inline constexpr std::string_view TUNNEL_STOPPED_AFTER_BRIDGE =
    ". VPN отключён, подключитесь снова.";
// Begins with ", " to be appended the same way: says the VPN also could not be turned off.
inline constexpr std::string_view TUNNEL_NOT_STOPPED_AFTER_BRIDGE = ", а отключить VPN не удалось";

// Resources, runtime directory and configuration files.
inline constexpr std::string_view NO_VPN_CORE = "Не удалось найти ядро VPN";
// The XHTTP core or the system controller script could not be found.
inline constexpr std::string_view NO_XHTTP_CORE = "Не удалось найти ядро XHTTP";
inline constexpr std::string_view NO_CONTROLLER_SCRIPT = "Не удалось найти системный контроллер";
// The install is incomplete; asks for a fresh download.
inline constexpr std::string_view INCOMPLETE_INSTALL =
    "Приложение установлено не полностью. Скачайте его заново.";
inline constexpr std::string_view NO_APP_DIR = "Не удалось найти каталог приложения";
inline constexpr std::string_view CREATE_RUNTIME_DIR_FAILED = "Не удалось создать каталог VPN";
inline constexpr std::string_view ACTIVATE_CONFIG_FAILED = "Не удалось активировать конфигурацию";

// sing-box TUN configuration.
inline constexpr std::string_view NO_TUN_INBOUND = "В конфигурации отсутствует TUN-вход";
// The DNS section, its servers or a secure DNS server is missing.
inline constexpr std::string_view NO_DNS = "В конфигурации отсутствует DNS";
inline constexpr std::string_view NO_DNS_SERVERS = "В конфигурации отсутствуют DNS-серверы";
inline constexpr std::string_view NO_SECURE_DNS = "Не найден защищённый DNS";
// route.rules and selected-app-vpn are configuration names kept verbatim inside the texts.
inline constexpr std::string_view NO_ROUTE_RULES = "В конфигурации отсутствуют route.rules";
inline constexpr std::string_view NO_SELECTED_APP_RULE = "Не найдено правило selected-app-vpn";
inline constexpr std::string_view NO_ROUTING_RULES =
    "В конфигурации отсутствуют правила маршрутизации";
// The XHTTP adapter's IPv4 address could not be found, or its port is invalid.
inline constexpr std::string_view NO_XHTTP_ADAPTER_IPV4 =
    "Не удалось определить IPv4-адрес адаптера XHTTP";
inline constexpr std::string_view BAD_XHTTP_ADAPTER_PORT = "Некорректный порт адаптера XHTTP";

// Running applications and application names.
inline constexpr std::string_view PROCESS_LIST_FAILED = "Не удалось прочитать список процессов";
// Ends in a space so an exit code can follow directly.
inline constexpr std::string_view TASKLIST_EXIT_CODE = "tasklist завершился с кодом ";
// An application name is invalid, the app's own executable is unknown, or its name has characters
// that cannot be used.
inline constexpr std::string_view INVALID_APP_NAME = "Недопустимое имя приложения";
inline constexpr std::string_view OWN_EXECUTABLE_UNKNOWN = "Не удалось определить Tovrin VPN";
inline constexpr std::string_view OWN_EXECUTABLE_NAME_UNSUPPORTED =
    "Имя Tovrin VPN содержит неподдерживаемые символы";

// Health record and status.
inline constexpr std::string_view HEALTH_CHECKING = "Проверка соединения…";
// The link is unstable while the VPN stays on.
inline constexpr std::string_view HEALTH_UNSTABLE = "Связь нестабильна — VPN остаётся включён";
inline constexpr std::string_view CONNECTED = "Подключено";
inline constexpr std::string_view NOT_CONNECTED = "Не подключено";
inline constexpr std::string_view UNKNOWN_SERVER = "Неизвестный сервер";

// Connectivity probe. Neither reaches the page: the watchdog only notes that its probe failed,
// and a failed start-up check makes the connection unstable instead.
inline constexpr std::string_view PROBE_CLIENT_FAILED =
    "Не удалось подготовить проверку соединения";
// The internet does not answer through the VPN.
inline constexpr std::string_view NO_INTERNET_THROUGH_VPN = "Интернет через VPN не отвечает";

// System controller client.
inline constexpr std::string_view BAD_CONTROLLER_COMMAND =
    "Недопустимая команда системного контроллера";
// Another controller session is already running.
inline constexpr std::string_view OTHER_CONTROLLER_SESSION =
    "Уже работает другой сеанс контроллера VPN";
inline constexpr std::string_view PATH_HAS_BAD_CHARACTER =
    "Путь приложения содержит недопустимый символ";
inline constexpr std::string_view NO_SYSTEM_ROOT = "Не удалось найти системный каталог Windows";
inline constexpr std::string_view NO_POWERSHELL = "Не удалось найти Windows PowerShell";
// The administrator prompt was cancelled or could not be opened.
inline constexpr std::string_view ELEVATION_CANCELLED = "Запрос прав администратора отменён";
inline constexpr std::string_view ELEVATION_FAILED = "Не удалось открыть системный запрос прав";
inline constexpr std::string_view NO_CONTROLLER_PROCESS =
    "Windows не вернула процесс системного контроллера";
// The controller ended before the VPN started.
inline constexpr std::string_view CONTROLLER_ENDED_EARLY =
    "Системный контроллер завершился до запуска VPN";
// Ends in a space so a wait code can follow.
inline constexpr std::string_view CONTROLLER_WAIT_FAILED =
    "Не удалось проверить системный контроллер: код ожидания ";
// The 30 seconds is only in the text.
inline constexpr std::string_view CONTROLLER_NOT_STARTED =
    "Контроллер VPN не запустился за 30 секунд";
// Returned by request_id when the clock reads before 1970.
inline constexpr std::string_view BAD_SYSTEM_TIME = "Некорректное системное время";
// Returned by send_controller_request when controller_is_ready turns false during any of its
// waits.
inline constexpr std::string_view CONTROLLER_STOPPED =
    "Системный контроллер VPN неожиданно остановился";
// The request's three steps in order: creating the temporary file, writing and syncing and closing
// it, and renaming it into place.
inline constexpr std::string_view CREATE_REQUEST_FAILED = "Не удалось создать команду VPN";
inline constexpr std::string_view SAVE_REQUEST_FAILED = "Не удалось сохранить команду VPN";
inline constexpr std::string_view SEND_REQUEST_FAILED = "Не удалось отправить команду VPN";
// Returned whenever an exchange passes its deadline. Tells the user the state is unknown and to
// retry disconnecting or close the app.
inline constexpr std::string_view CONTROLLER_TIMEOUT =
    "Контроллер VPN не ответил вовремя. Состояние неизвестно; повторите отключение или закройте "
    "Tovrin VPN.";
// Returned for an "error" reply that carries no text of its own.
inline constexpr std::string_view CONTROLLER_COMMAND_FAILED =
    "Системный контроллер не выполнил команду";
// Returned for a reply whose first line is neither "ok" nor "error", and for a reply file that is
// not a plain file within the size bound.
inline constexpr std::string_view BAD_CONTROLLER_REPLY =
    "Некорректный ответ системного контроллера";
inline constexpr std::string_view BAD_CONTROLLER_STATE =
    "Некорректное состояние системного контроллера";
inline constexpr std::string_view STATUS_RUN_FAILED = "Не удалось проверить VPN";
inline constexpr std::string_view STATUS_RUN_TIMED_OUT =
    "Проверка состояния VPN не завершилась вовремя. Состояние неизвестно.";

// Operation locks, status and disconnect.
inline constexpr std::string_view STATUS_CHECK_BUSY = "Проверка состояния VPN уже выполняется";
inline constexpr std::string_view STATUS_CHECK_INCOMPLETE =
    "Не удалось завершить проверку состояния VPN";
inline constexpr std::string_view GUARD_CHECK_INCOMPLETE = "Не удалось проверить состояние VPN";
// Asks the user to disconnect before changing the subscription or server.
inline constexpr std::string_view DISCONNECT_FIRST =
    "Сначала отключите VPN, затем измените подписку или сервер.";

// Stopping the tunnel before an update.
inline constexpr std::string_view UPDATE_STOP_NOT_CONFIRMED =
    "Не удалось подтвердить отключение VPN. Обновление не установлено; отключите VPN и повторите.";

}  // namespace tovrin::controller::messages
