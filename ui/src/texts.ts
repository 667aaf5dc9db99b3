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
