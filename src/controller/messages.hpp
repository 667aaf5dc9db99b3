#pragma once

#include <string_view>

// The connection subsystem's own texts, shown to the user as they stand.
namespace tovrin::controller::messages {

// Resources, runtime directory and configuration files.
inline constexpr std::string_view NO_VPN_CORE = "Не удалось найти ядро VPN";
inline constexpr std::string_view NO_XHTTP_CORE = "Не удалось найти ядро XHTTP";
inline constexpr std::string_view NO_CONTROLLER_SCRIPT = "Не удалось найти системный контроллер";
inline constexpr std::string_view INCOMPLETE_INSTALL =
    "Приложение установлено не полностью. Скачайте его заново.";
inline constexpr std::string_view NO_APP_DIR = "Не удалось найти каталог приложения";
inline constexpr std::string_view CREATE_RUNTIME_DIR_FAILED = "Не удалось создать каталог VPN";
inline constexpr std::string_view ACTIVATE_CONFIG_FAILED = "Не удалось активировать конфигурацию";

// sing-box TUN configuration.
inline constexpr std::string_view NO_TUN_INBOUND = "В конфигурации отсутствует TUN-вход";
inline constexpr std::string_view NO_DNS = "В конфигурации отсутствует DNS";
inline constexpr std::string_view NO_DNS_SERVERS = "В конфигурации отсутствуют DNS-серверы";
inline constexpr std::string_view NO_SECURE_DNS = "Не найден защищённый DNS";
inline constexpr std::string_view NO_ROUTE_RULES = "В конфигурации отсутствуют route.rules";
inline constexpr std::string_view NO_SELECTED_APP_RULE = "Не найдено правило selected-app-vpn";
inline constexpr std::string_view NO_ROUTING_RULES =
    "В конфигурации отсутствуют правила маршрутизации";
inline constexpr std::string_view NO_XHTTP_ADAPTER_IPV4 =
    "Не удалось определить IPv4-адрес адаптера XHTTP";
inline constexpr std::string_view BAD_XHTTP_ADAPTER_PORT = "Некорректный порт адаптера XHTTP";

// Running applications and application names.
inline constexpr std::string_view PROCESS_LIST_FAILED = "Не удалось прочитать список процессов";
inline constexpr std::string_view TASKLIST_EXIT_CODE = "tasklist завершился с кодом ";
inline constexpr std::string_view INVALID_APP_NAME = "Недопустимое имя приложения";
inline constexpr std::string_view OWN_EXECUTABLE_UNKNOWN = "Не удалось определить Tovrin VPN";
inline constexpr std::string_view OWN_EXECUTABLE_NAME_UNSUPPORTED =
    "Имя Tovrin VPN содержит неподдерживаемые символы";

// Health record and status.
inline constexpr std::string_view HEALTH_CHECKING = "Проверка соединения…";
inline constexpr std::string_view HEALTH_UNSTABLE = "Связь нестабильна — VPN остаётся включён";
inline constexpr std::string_view CONNECTED = "Подключено";
inline constexpr std::string_view NOT_CONNECTED = "Не подключено";
inline constexpr std::string_view UNKNOWN_SERVER = "Неизвестный сервер";

// System controller client.
inline constexpr std::string_view BAD_CONTROLLER_COMMAND =
    "Недопустимая команда системного контроллера";
inline constexpr std::string_view OTHER_CONTROLLER_SESSION =
    "Уже работает другой сеанс контроллера VPN";
inline constexpr std::string_view PATH_HAS_BAD_CHARACTER =
    "Путь приложения содержит недопустимый символ";
inline constexpr std::string_view NO_SYSTEM_ROOT = "Не удалось найти системный каталог Windows";
inline constexpr std::string_view NO_POWERSHELL = "Не удалось найти Windows PowerShell";
inline constexpr std::string_view ELEVATION_CANCELLED = "Запрос прав администратора отменён";
inline constexpr std::string_view ELEVATION_FAILED = "Не удалось открыть системный запрос прав";
inline constexpr std::string_view NO_CONTROLLER_PROCESS =
    "Windows не вернула процесс системного контроллера";
inline constexpr std::string_view CONTROLLER_ENDED_EARLY =
    "Системный контроллер завершился до запуска VPN";
inline constexpr std::string_view CONTROLLER_WAIT_FAILED =
    "Не удалось проверить системный контроллер: код ожидания ";
inline constexpr std::string_view CONTROLLER_NOT_STARTED =
    "Контроллер VPN не запустился за 30 секунд";
inline constexpr std::string_view BAD_SYSTEM_TIME = "Некорректное системное время";
inline constexpr std::string_view CONTROLLER_STOPPED =
    "Системный контроллер VPN неожиданно остановился";
inline constexpr std::string_view CREATE_REQUEST_FAILED = "Не удалось создать команду VPN";
inline constexpr std::string_view SAVE_REQUEST_FAILED = "Не удалось сохранить команду VPN";
inline constexpr std::string_view SEND_REQUEST_FAILED = "Не удалось отправить команду VPN";
inline constexpr std::string_view CONTROLLER_TIMEOUT =
    "Контроллер VPN не ответил вовремя. Состояние неизвестно; повторите отключение или закройте "
    "Tovrin VPN.";
inline constexpr std::string_view CONTROLLER_COMMAND_FAILED =
    "Системный контроллер не выполнил команду";
inline constexpr std::string_view BAD_CONTROLLER_REPLY =
    "Некорректный ответ системного контроллера";
inline constexpr std::string_view BAD_CONTROLLER_STATE =
    "Некорректное состояние системного контроллера";
inline constexpr std::string_view STATUS_RUN_FAILED = "Не удалось проверить VPN";

// Operation locks, status and disconnect.
inline constexpr std::string_view STATUS_CHECK_BUSY = "Проверка состояния VPN уже выполняется";
inline constexpr std::string_view STATUS_CHECK_INCOMPLETE =
    "Не удалось завершить проверку состояния VPN";
inline constexpr std::string_view GUARD_CHECK_INCOMPLETE = "Не удалось проверить состояние VPN";
inline constexpr std::string_view DISCONNECT_FIRST =
    "Сначала отключите VPN, затем измените подписку или сервер.";

// Stopping the tunnel before an update.
inline constexpr std::string_view UPDATE_STOP_NOT_CONFIRMED =
    "Не удалось подтвердить отключение VPN. Обновление не установлено; отключите VPN и повторите.";

}  // namespace tovrin::controller::messages
