// Every fixed text that the page shows, in one place. Texts are used byte for byte: the ellipsis is
// the single character "…" (U+2026), dashes are "—" (U+2014), the middle dot is "·" (U+00B7).

export const APP_NAME = 'Tovrin VPN';

// Frame
export const WORDMARK_NAME = 'Tovrin';
export const WORDMARK_SUFFIX = 'VPN';
export const TAGLINE = 'Ваш интернет. Ваши правила.';
export const NAV_LABEL = 'Разделы';
export const EDITION = 'DESKTOP';
export const PRODUCT_LINE = 'Tovrin VPN ';
export const PLATFORM_WINDOWS = 'Windows';
export const PLATFORM_OTHER = 'macOS';
export const PLATFORM_SUFFIX = ' · локальный кандидат';
export const EYEBROW = 'TOVRIN VPN';
export const FOOTER_PRODUCT = 'Tovrin VPN · ';
export const BRAND_ALT = 'Tovrin VPN';

export const SECTIONS = {
  connection: { symbol: '◉', label: 'Подключение', title: 'Подключение' },
  routing: { symbol: '⇄', label: 'Маршрутизация', title: 'Ваши правила' },
  subscription: { symbol: '▤', label: 'Подписка', title: 'Ваша подписка' },
} as const;

export const PROCESS_WORD_ONE = 'процесс';
export const PROCESS_WORD_FEW = 'процесса';
export const PROCESS_WORD_MANY = 'процессов';

// Connection card and status
export const STATUS_DISCONNECTED = 'Не подключено';
export const PILL_UNKNOWN = 'Статус неизвестен';
export const PILL_PENDING = 'Подключение…';
export const PILL_DEGRADED = 'Связь нестабильна';
export const PILL_CONNECTED = 'Подключено';
export const PILL_DISCONNECTED = 'Не подключено';
export const CARD_LABEL = 'Управление подключением';
export const CONNECTION_SYMBOL = '↗';
export const CAPTION_DEGRADED = 'Туннель включён · проверяем связь';
export const CAPTION_CONNECTED = 'VPN включён';
export const CAPTION_DISCONNECTED = 'Готовы к подключению';
export const TITLE_NO_SERVER = 'Выберите свой маршрут';
export const META_NO_SERVER = 'Добавьте подписку Tovrin VPN';
export const META_SEPARATOR = '·';
export const CONNECT_BUSY_SUBSCRIPTION = 'Обновляю серверы…';
export const CONNECT_PENDING = 'Подождите…';
export const CONNECT_DISCONNECT = 'Отключить';
export const CONNECT_CHOOSE_APPS = 'Выберите приложения';
export const CONNECT_CONNECT = 'Подключить';
export const CONNECT_NO_SUBSCRIPTION = 'Сначала добавьте подписку';
export const STATUS_ERROR_SUFFIX =
  ' Проверка будет повторена автоматически. Можно повторить отключение или закрыть Tovrin VPN.';
export const DEGRADED_NOTICE =
  'Проверочные сайты временно не отвечают. VPN остаётся включён; можно дождаться восстановления или отключить его вручную.';
// Words of a status message that mark an unstable tunnel (case-sensitive).
export const DEGRADED_WORDS = ['нестабильна', 'Проверка'] as const;

export const MODE_LABELS = {
  system: 'Весь компьютер',
  selected: 'Выбранные через VPN',
  bypass: 'Выбранные напрямую',
} as const;

// Locations panel
export const LOCATIONS_TITLE = 'Локации';
export const LOCATIONS_COUNT_SUFFIX = ' подключений в вашей подписке';
export const LOCATIONS_EMPTY_LINE = 'Одна подписка — все доступные подключения';
export const BUTTON_UPDATING = 'Обновление…';
export const BUTTON_REFRESH_SHORT = '↻ Обновить';
export const BUTTON_ADD_SHORT = '+ Добавить';
export const SEARCH_MARK = '⌕';
export const SEARCH_LABEL = 'Поиск серверов';
export const SEARCH_PLACEHOLDER = 'Найти страну или сервер';
export const PROTOCOL_TABS_LABEL = 'Протокол';
export const PROTOCOL_ALL = 'Все';
export const PROTOCOL_TABS = [PROTOCOL_ALL, 'Reality', 'XHTTP', 'Hysteria2'] as const;
export const SERVER_LIST_LABEL = 'Серверы';
export const NOTHING_FOUND_TITLE = 'Ничего не найдено';
export const NOTHING_FOUND_LINE = 'Измените запрос или выберите другой протокол.';
export const DISCONNECT_FIRST_NOTE = 'Чтобы сменить сервер или правила, сначала отключите VPN.';
export const START_TITLE = 'Начните с подписки';
export const START_TEXT =
  'Оформите подписку Tovrin VPN на сайте. После оплаты нажмите «Добавить в Tovrin VPN» — ссылка откроется в приложении.';
export const HAVE_SUBSCRIPTION = 'У меня уже есть подписка';
export const SKIPPED_PREFIX = 'Не добавлено профилей: ';
export const SKIPPED_LOCATIONS_SUFFIX =
  '. Их формат или параметры пока не поддерживаются. Остальные серверы доступны.';
export const SERVER_SELECTED_CAPTION = 'Выбрано для подключения';
export const SERVER_CAPTION = 'Tovrin VPN';
export const NO_FLAG_MARK = '◇';
export const SELECTED_MARK = '✓';

// Subscription panel, link dialog and provider buttons
export const SUBSCRIPTION_ADDED = 'Подписка добавлена';
export const SUBSCRIPTION_MISSING = 'Подписка не добавлена';
export const SERVER_COUNT_SUFFIX = ' серверов';
export const SUBSCRIPTION_DESCRIPTION =
  'Список серверов обновляется при запуске отключённого клиента. Если обновление недоступно, сохраняется последняя рабочая подписка.';
export const BUTTON_REFRESH_SERVERS = 'Обновить серверы';
export const BUTTON_ADD_SUBSCRIPTION = 'Добавить подписку';
export const BUTTON_REPLACE_SUBSCRIPTION = 'Заменить подписку';
export const SUPPORTED_PROTOCOLS = ['VLESS Reality', 'XHTTP', 'Hysteria2'] as const;
export const LINK_KEPT_NOTE = 'Ссылка хранится на этом устройстве и не отображается после импорта.';
export const SKIPPED_SUBSCRIPTION_SUFFIX =
  '. Не все параметры импортируемых профилей поддерживаются этой версией.';
export const REFRESH_AT_START_FAILED =
  'Не удалось обновить серверы. Используется сохранённая подписка.';

export const DIALOG_EYEBROW = 'ВАШ ДОСТУП';
export const DIALOG_TITLE = 'Добавить Tovrin VPN';
export const CLOSE_LABEL = 'Закрыть';
export const CLOSE_MARK = '×';
export const DIALOG_HELP =
  'Вставьте HTTPS-ссылку вашей подписки. Она будет обработана внутри приложения. Ссылку Tovrin VPN можно скопировать в личном кабинете или на странице после оплаты.';
export const LINK_FIELD_LABEL = 'Ссылка подписки';
export const LINK_FIELD_PLACEHOLDER = 'https://…';
export const DIALOG_FOOTER = 'VLESS · XHTTP · Hysteria2';
export const BUTTON_CHECKING = 'Проверяем…';
export const BUTTON_ADD = 'Добавить';

export const BUTTON_BUY = 'Оформить подписку';
export const BUTTON_ACCOUNT = 'Личный кабинет';
export const BROWSER_FAILED_PREFIX = 'Не удалось открыть браузер. Перейдите на ';
export const BROWSER_FAILED_SUFFIX = '.';

// Import offer panel
export const OFFER_LABEL = 'Добавление подписки из браузера';
export const OFFER_TITLE_REPLACE = 'Заменить текущую подписку?';
export const OFFER_TITLE_ADD = 'Добавить подписку в Tovrin VPN?';
export const OFFER_TEXT =
  'Из браузера получена ссылка. Продолжайте, если вы сами нажали кнопку добавления на сайте вашего VPN-сервиса.';
// Followed by the host of the offered link, so that the user sees where the subscription leads.
export const OFFER_HOST_PREFIX = 'Сайт: ';
export const OFFER_REPLACE_NOTE =
  'После успешного добавления список серверов будет заменён. При ошибке текущая подписка сохранится.';
export const OFFER_DISCONNECT_FIRST = 'Сначала отключите VPN. После этого можно подтвердить добавление.';
export const OFFER_ACCEPTING = 'Добавляем…';
export const OFFER_DISMISS_FAILED = 'Не удалось закрыть предложение. Попробуйте ещё раз.';

// Routing panel and application picker
export const ROUTING_MODES = [
  {
    value: 'system',
    icon: '◎',
    label: MODE_LABELS.system,
    description: 'Все приложения используют выбранный VPN-сервер.',
  },
  {
    value: 'selected',
    icon: '↗',
    label: MODE_LABELS.selected,
    description: 'Через VPN работают только выбранные приложения.',
  },
  {
    value: 'bypass',
    icon: '↘',
    label: MODE_LABELS.bypass,
    description: 'Исключения работают напрямую. Остальные приложения — через VPN.',
  },
] as const;
export const ROUTING_TITLE = 'Решайте, что идёт через VPN';
export const ROUTING_LINE = 'Выберите режим, затем приложения и процессы.';
export const APPS_HEADING_SELECTED = 'Через VPN';
export const APPS_HEADING_BYPASS = 'Напрямую';
export const APPS_LINE_SELECTED = 'Остальные приложения подключаются напрямую.';
export const APPS_LINE_BYPASS = 'Остальные приложения используют VPN.';
export const BUTTON_CHOOSE_APPS = 'Выбрать приложения';
export const PROCESS_RULE_NOTE =
  'Правило процесса действует на все его экземпляры. Задача в терминале выбирается по её программе, например Python или Node.js.';
export const DNS_NOTE =
  'Системный DNS может быть общим для приложений: в режиме «Выбранные через VPN» используется прямой защищённый DNS, в остальных — DNS через VPN.';
export const SYSTEM_SUMMARY_ICON = '◎';
export const SYSTEM_SUMMARY_TITLE = 'Один маршрут для всего компьютера';
export const SYSTEM_SUMMARY_LINE = 'Для отдельных приложений выберите один из двух других режимов.';
export const ROUTING_LOCKED_NOTE = 'Правила можно изменить после отключения VPN.';

export const PICKER_EYEBROW_BYPASS = 'ПРЯМОЕ ПОДКЛЮЧЕНИЕ';
export const PICKER_EYEBROW_VPN = 'ПОДКЛЮЧЕНИЕ ЧЕРЕЗ VPN';
export const PICKER_TITLE = 'Приложения и процессы';
export const PICKER_HELP =
  'Запустите нужную программу и обновите список. Вспомогательные процессы приложения включаются вместе с ним.';
export const APP_SEARCH_LABEL = 'Поиск приложений';
export const APP_SEARCH_PLACEHOLDER = 'Найти приложение или процесс';
export const RELOAD_MARK = '↻';
export const APPS_LOADING = 'Загружаем приложения…';
export const NO_MATCHING_APPS = 'Подходящих запущенных приложений нет.';
export const PROCESS_ROW_PREFIX = 'Процесс · ';
export const SHOW_POPULAR = 'Показать популярные';
export const OTHER_PROCESSES_PREFIX = 'Другие процессы (';
export const OTHER_PROCESSES_SUFFIX = ')';
export const APPS_UNAVAILABLE = 'Список доступен в нативном окне приложения';
export const PICKER_SELECTED_PREFIX = 'Выбрано: ';
export const PICKER_DONE = 'Готово';
export const CHROME_NAME = 'Google Chrome';
export const CODEX_CHIP_NAME = 'Codex CLI';
export const CODEX_MARK = 'CX';

// Updates widget
export const UPDATE_AVAILABLE_PREFIX = 'Доступна версия ';
export const UPDATES_TITLE = 'Обновления приложения';
export const UPDATE_DOT_LABEL = 'Есть обновление';
export const UPDATE_HEADING_PREFIX = 'Tovrin VPN ';
export const UPDATES_UNAVAILABLE = 'Обновления пока недоступны. Работа VPN не ограничена.';
export const UPDATE_CURRENT = 'У вас актуальная версия.';
export const UPDATE_CHECKING = 'Проверяем обновления…';
export const UPDATE_DOWNLOADING_PREFIX = 'Загружаем: ';
export const UPDATE_SIZE_UNIT = ' МБ';
export const UPDATE_SIZE_OF = ' из ';
export const UPDATE_PROGRESS_LABEL = 'Загрузка обновления';
// The name of the release notes where they scroll, and so take the keyboard focus to be scrolled.
export const UPDATE_NOTES_LABEL = 'Описание обновления';
export const UPDATE_READY = 'Пакет скачан, подпись проверена. Настройки и подписка сохранятся.';
export const UPDATE_INSTALLING = 'Завершаем VPN и устанавливаем обновление…';
export const BUTTON_UPDATE_APP = 'Обновить приложение';
export const BUTTON_INSTALL_UPDATE = 'Установить обновление';
export const BUTTON_CANCEL_DOWNLOAD = 'Отменить загрузку';
export const BUTTON_CHECK_UPDATES = 'Проверить обновления';
export const BUTTON_LATER = 'Позже';
export const INSTALL_CONFIRM_LABEL = 'Подтверждение установки';
export const INSTALL_CONFIRM_QUESTION = 'VPN будет отключён, а Tovrin VPN перезапустится. Продолжить?';
export const BUTTON_INSTALL_RESTART = 'Установить и перезапустить';
export const BUTTON_CANCEL = 'Отмена';
export const UPDATE_COMMAND_FAILED = 'Не удалось выполнить обновление. Попробуйте ещё раз.';
export const CANCEL_DOWNLOAD_FAILED = 'Не удалось отменить загрузку';
export const INSTALL_FAILED = 'Установка не завершена. Проверьте, что VPN отключён, и повторите.';

// Node checks
export const BUTTON_CHECK_ALL = 'Проверить все';
export const BUTTON_STOP_CHECK = 'Остановить проверку';
export const CHECK_PROGRESS_PREFIX = 'Проверено';
export const CHECK_PROGRESS_OF = ' из ';
export const CHECK_IDLE_LINE = 'Доступность и задержка';
export const CHECK_HINT_CONNECTED = 'Отключите Tovrin VPN, чтобы проверить серверы из вашей сети.';
export const CHECK_HINT =
  'Проверка проходит через каждый сервер. После смены сети запустите её снова.';
export const CHECK_STOP_FAILED = 'Не удалось остановить проверку. Она завершится по тайм-ауту.';
export const BADGE_UNCHECKED = 'Не проверено';
export const BADGE_QUEUED = 'В очереди';
export const BADGE_CHECKING = 'Проверяем…';
export const BADGE_LATENCY_UNIT = ' мс';
export const BADGE_NO_RESPONSE = 'Нет ответа';
export const BADGE_ERROR = 'Ошибка проверки';
export const BADGE_STALE_LINE = 'Проверить снова';
export const HINT_UNCHECKED =
  'Нажмите «Проверить все», чтобы проверить подключение через каждый сервер.';
export const HINT_REACHABLE =
  'HTTPS-запрос через этот сервер прошёл. Это задержка запроса, а не ICMP-пинг и не проверка скорости.';
export const HINT_NO_RESPONSE =
  'Проверка через сервер не прошла. Причина может быть в сети, сервере или доступности проверочных сайтов.';
export const HINT_ERROR =
  'Не удалось запустить проверку профиля. Это не означает, что сервер недоступен.';
export const CHECKED_AT_PREFIX = ' Проверено в ';
export const CHECKED_AT_SUFFIX = '.';
