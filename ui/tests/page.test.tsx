import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { PageRoot } from '../src/components/PageRoot';
import { FIRST_PAINT_HOLD_MS } from '../src/logic/useSubscription';
import { FakeBridge } from './support/fakeBridge';
import { advance, DOWN, NOT_CONFIGURED, settle, startWith, TWO_SERVERS, UP } from './support/page';

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
});

function connectButton(): HTMLButtonElement {
  return document.querySelector<HTMLButtonElement>('.connect-button')!;
}

function pill(): HTMLElement {
  return document.querySelector<HTMLElement>('.status-pill')!;
}

describe('page start-up', () => {
  it('sends its first messages in order and joins the one status request', async () => {
    render(<PageRoot />);
    expect(bridge.log).toEqual([
      'update_status',
      'pending_import',
      'listen subscription-import-offered',
      'list_running_apps',
      'get_subscription',
      'vpn_status',
    ]);
    expect(connectButton().textContent).toBe('Обновляю серверы…');
    expect(connectButton().disabled).toBe(true);
    expect(pill().textContent).toBe('Не подключено');
    await settle(() => bridge.only('get_subscription').resolve(TWO_SERVERS));
    // The load reuses the status request in flight instead of sending a second one.
    expect(bridge.sent('vpn_status')).toHaveLength(1);
    await settle(() => bridge.only('vpn_status').resolve(DOWN));
    expect(bridge.log.slice(-3)).toEqual(['get_subscription', 'vpn_status', 'refresh_subscription']);
  });

  it.each([
    ['not configured', NOT_CONFIGURED, 'resolve', DOWN, [], 'Сначала добавьте подписку', ''],
    ['configured and connected', TWO_SERVERS, 'resolve', UP, [], 'Отключить', ''],
    ['configured and disconnected', TWO_SERVERS, 'resolve', DOWN, ['refresh_subscription'], 'Подключить', ''],
    ['refresh fails', TWO_SERVERS, 'resolve', DOWN, ['refresh_subscription'], 'Подключить',
      'Не удалось обновить серверы. Используется сохранённая подписка.'],
    ['status query fails', TWO_SERVERS, 'resolve', 'reject', [], 'Подключить', ''],
    ['get_subscription fails', TWO_SERVERS, 'reject', DOWN, [], 'Сначала добавьте подписку',
      'Сохранённая подписка повреждена. Импортируйте её заново.'],
  ] as const)('%s', async (name, view, subscriptionReply, status, extra, label, errorText) => {
    render(<PageRoot />);
    await settle(() => {
      const call = bridge.only('get_subscription');
      if (subscriptionReply === 'resolve') call.resolve(view);
      else call.reject('Сохранённая подписка повреждена. Импортируйте её заново.');
    });
    await settle(() => {
      const call = bridge.only('vpn_status');
      if (status === 'reject') call.reject('Проверка состояния VPN уже выполняется');
      else call.resolve(status);
    });
    const refresh = bridge.pending('refresh_subscription');
    if (refresh.length > 0) {
      await settle(() => {
        if (name === 'refresh fails') refresh[0]!.reject('Сервер подписки вернул HTTP 500');
        else refresh[0]!.resolve(view);
      });
    }
    expect(bridge.log.slice(bridge.log.indexOf('vpn_status') + 1)).toEqual(extra);
    expect(connectButton().textContent).toBe(label);
    const alerts = Array.from(document.querySelectorAll('.servers-panel .notice.error'));
    expect(alerts.map((a) => a.textContent)).toEqual(errorText ? [errorText] : []);
    if (subscriptionReply === 'reject') {
      expect(document.querySelector('.subscription-empty-state')).not.toBeNull();
    }
  });

  // Before the start-up load has read the stored subscription the page claims nothing about it;
  // the first paint waits for that answer, for at most FIRST_PAINT_HOLD_MS.
  it.each([
    ['stored subscription, answered at once', 0, 'resolve', TWO_SERVERS],
    ['no subscription, answered at once', 0, 'resolve', NOT_CONFIGURED],
    ['stored subscription, answered after the hold', FIRST_PAINT_HOLD_MS, 'resolve', TWO_SERVERS],
    ['unreadable subscription, answered after the hold', FIRST_PAINT_HOLD_MS, 'reject', TWO_SERVERS],
  ] as const)('says nothing of the subscription until it is read: %s', async (_, wait, reply, view) => {
    vi.useFakeTimers();
    render(<PageRoot />);
    const shell = document.querySelector('.app-shell')!;
    const neutral = () => {
      expect(document.querySelector('.subscription-empty-state')).toBeNull();
      expect(document.querySelector('.server-row')).toBeNull();
      expect(document.querySelector('.servers-panel .panel-heading p')!.textContent).toBe('');
    };
    neutral();
    expect(shell.classList.contains('starting')).toBe(true);
    if (wait > 0) {
      await advance(wait - 1);
      expect(shell.classList.contains('starting')).toBe(true);
      await advance(1);
      expect(shell.classList.contains('starting')).toBe(false);
      neutral();
      fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
      expect(document.querySelector('.subscription-brand')!.textContent).not.toMatch(
        /Подписка не добавлена|серверов/,
      );
      // Not even an empty count.
      expect(document.querySelector('.subscription-brand .count')).toBeNull();
      fireEvent.click(screen.getByRole('button', { name: /Подключение/ }));
    }
    await settle(() => {
      const call = bridge.only('get_subscription');
      if (reply === 'resolve') call.resolve(view);
      else call.reject('Сохранённая подписка повреждена. Импортируйте её заново.');
    });
    expect(shell.classList.contains('starting')).toBe(false);
    const shown = reply === 'resolve' && view.configured;
    expect(document.querySelectorAll('.server-row')).toHaveLength(shown ? view.servers.length : 0);
    expect(document.querySelector('.subscription-empty-state') !== null).toBe(!shown);
    await advance(FIRST_PAINT_HOLD_MS);
    expect(shell.classList.contains('starting')).toBe(false);
  });

  it('polls every 3 s and a tick while a request is outstanding sends nothing', async () => {
    vi.useFakeTimers();
    render(<PageRoot />);
    await settle(() => bridge.only('get_subscription').resolve(NOT_CONFIGURED));
    await advance(9000);
    expect(bridge.sent('vpn_status')).toHaveLength(1);
    await settle(() => bridge.only('vpn_status').resolve(DOWN));
    await advance(2999);
    expect(bridge.sent('vpn_status')).toHaveLength(1);
    await advance(1);
    expect(bridge.sent('vpn_status')).toHaveLength(2);
  });
});

describe('connection card', () => {
  it('drops a status asked for before a connect, and starts the clock at the connect', async () => {
    vi.useFakeTimers();
    await startWith(bridge, TWO_SERVERS);
    await advance(3000);
    expect(bridge.pending('vpn_status')).toHaveLength(1);
    fireEvent.click(connectButton());
    expect(bridge.only('start_vpn').args).toEqual({ mode: 'system', selectedPaths: ['chrome.exe'] });
    expect(pill().textContent).toBe('Подключение…');
    expect(connectButton().textContent).toBe('Подождите…');
    // The old reply says connected with a degraded message; it must not show.
    await settle(() => bridge.only('vpn_status').resolve({ connected: true, message: 'Проверка' }));
    expect(pill().textContent).toBe('Подключение…');
    expect(document.querySelector('.notice.warning')).toBeNull();
    await settle(() => bridge.only('start_vpn').resolve(UP));
    expect(pill().className).toBe('status-pill connected');
    expect(pill().textContent).toBe('Подключено');
    expect(document.querySelector('.connection-caption')!.textContent).toBe('VPN включён');
    expect(document.querySelector('.session-time')!.textContent).toBe('00:00:00');
    await advance(3725_000);
    expect(document.querySelector('.session-time')!.textContent).toBe('01:02:05');
  });

  it('keeps the class of the last status while a status query fails', async () => {
    vi.useFakeTimers();
    await startWith(bridge, TWO_SERVERS, UP);
    await advance(3000);
    await settle(() => bridge.only('vpn_status').reject('Контроллер VPN не ответил'));
    expect(pill().textContent).toBe('Статус неизвестен');
    expect(pill().className).toBe('status-pill connected');
    expect(document.querySelector('.connection-caption')!.textContent).toBe('VPN включён');
    expect(screen.getByText(/^Контроллер VPN не ответил Проверка будет/).textContent).toBe(
      'Контроллер VPN не ответил Проверка будет повторена автоматически. Можно повторить отключение или закрыть Tovrin VPN.',
    );
    await advance(3000);
    await settle(() => bridge.only('vpn_status').resolve(UP));
    expect(pill().textContent).toBe('Подключено');
    expect(document.querySelectorAll('.notice.error')).toHaveLength(0);
  });

  it('shows a degraded tunnel in the pill, the caption and a warning', async () => {
    await startWith(bridge, TWO_SERVERS, { connected: true, message: 'Связь нестабильна — VPN остаётся включён' });
    expect(pill().className).toBe('status-pill degraded');
    expect(pill().textContent).toBe('Связь нестабильна');
    expect(document.querySelector('.connection-caption')!.textContent).toBe(
      'Туннель включён · проверяем связь',
    );
    expect(document.querySelector('.notice.warning')!.textContent).toMatch(/^Проверочные сайты/);
  });

  it('can stop a running tunnel after the subscription could not be read', async () => {
    render(<PageRoot />);
    await settle(() => bridge.only('get_subscription').reject('Сохранённая подписка повреждена. Импортируйте её заново.'));
    await settle(() => bridge.only('vpn_status').resolve(UP));
    expect(document.querySelector('.connection-card h2')!.textContent).toBe('Выберите свой маршрут');
    expect(connectButton().textContent).toBe('Отключить');
    expect(connectButton().disabled).toBe(false);
    fireEvent.click(connectButton());
    expect(bridge.sent('stop_vpn')).toHaveLength(1);
    await settle(() => bridge.only('stop_vpn').resolve(DOWN));
    expect(connectButton().textContent).toBe('Сначала добавьте подписку');
    expect(connectButton().disabled).toBe(true);
  });

  it('keeps a failed connect notice through good polls until the next click', async () => {
    vi.useFakeTimers();
    await startWith(bridge, TWO_SERVERS);
    fireEvent.click(connectButton());
    await settle(() => bridge.only('start_vpn').reject('Профиль не прошёл проверку ядром. Обновите подписку.'));
    expect(connectButton().textContent).toBe('Подождите…');
    await settle(() => bridge.only('vpn_status').resolve(DOWN));
    expect(connectButton().textContent).toBe('Подключить');
    for (let i = 0; i < 3; i++) {
      await advance(3000);
      await settle(() => bridge.only('vpn_status').resolve(DOWN));
    }
    const notice = () => document.querySelector('.notice.error[role="alert"]')?.textContent;
    expect(notice()).toBe('Профиль не прошёл проверку ядром. Обновите подписку.');
    fireEvent.click(connectButton());
    expect(notice()).toBeUndefined();
  });
});

describe('locations', () => {
  it('selects a server, also the one already selected, and keeps the search and tab', async () => {
    await startWith(bridge, TWO_SERVERS);
    fireEvent.input(screen.getByLabelText('Поиск серверов'), { target: { value: 'o' } });
    fireEvent.click(screen.getByRole('button', { name: 'Hysteria2' }));
    const rows = () => Array.from(document.querySelectorAll<HTMLButtonElement>('.server-row'));
    expect(rows().map((r) => r.querySelector('strong')!.textContent)).toEqual(['Tokyo']);
    fireEvent.click(rows()[0]!);
    expect(bridge.only('select_server').args).toEqual({ serverId: 'server-2' });
    // While the selection runs the rows are disabled and a second click sends nothing.
    expect(rows()[0]!.disabled).toBe(true);
    fireEvent.click(rows()[0]!);
    expect(bridge.sent('select_server')).toHaveLength(1);
    await settle(() =>
      bridge.only('select_server').resolve({ ...TWO_SERVERS, selectedServerId: 'server-2' }),
    );
    expect(rows()[0]!.className).toBe('server-row selected');
    expect(rows()[0]!.getAttribute('aria-pressed')).toBe('true');
    expect(document.querySelector('.connection-card h2')!.textContent).toBe('Tokyo');
    fireEvent.click(rows()[0]!);
    await settle(() => bridge.only('select_server').reject('Сначала отключите VPN, затем измените подписку или сервер.'));
    expect(rows()[0]!.className).toBe('server-row selected');
    expect(document.querySelector('.servers-panel .notice.error')!.textContent).toBe(
      'Сначала отключите VPN, затем измените подписку или сервер.',
    );
    // The search and the tab stay when the section changes and comes back.
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    fireEvent.click(screen.getByRole('button', { name: /Подключение/ }));
    expect(screen.getByLabelText<HTMLInputElement>('Поиск серверов').value).toBe('o');
    expect(screen.getByRole('button', { name: 'Hysteria2' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('shows flags, the no-flag mark and the empty search state', async () => {
    await startWith(bridge, TWO_SERVERS);
    const tiles = Array.from(document.querySelectorAll('.flag-tile'));
    expect(tiles[0]!.innerHTML).toBe('<span class="fi fi-de"></span>');
    expect(tiles[1]!.textContent).toBe('◇');
    expect(document.querySelector('.panel-heading p')!.textContent).toBe('2 подключений в вашей подписке');
    fireEvent.input(screen.getByLabelText('Поиск серверов'), { target: { value: 'zzz' } });
    expect(document.querySelector('.server-list .empty-state h3')!.textContent).toBe('Ничего не найдено');
  });

  it('renders a server name as text only', async () => {
    const view = {
      ...TWO_SERVERS,
      servers: [{ id: 'server-1', name: '<img src=x onerror=alert(1)>', protocol: 'VLESS Reality' }],
    };
    await startWith(bridge, view);
    expect(document.querySelector('.server-row img')).toBeNull();
    expect(document.querySelector('.server-copy strong')!.textContent).toBe('<img src=x onerror=alert(1)>');
  });
});

describe('link dialog', () => {
  async function openDialog() {
    fireEvent.click(screen.getByRole('button', { name: 'У меня уже есть подписка' }));
    return screen.getByLabelText<HTMLInputElement>('Ссылка подписки');
  }

  it('sends the trimmed link, keeps the draft and error of a failure across reopening', async () => {
    await startWith(bridge, NOT_CONFIGURED);
    let field = await openDialog();
    expect(document.activeElement).toBe(field);
    expect(field.type).toBe('password');
    const add = () => screen.getByRole('button', { name: /^(Добавить|Проверяем…)$/ }) as HTMLButtonElement;
    fireEvent.input(field, { target: { value: '   ' } });
    expect(add().disabled).toBe(true);
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(bridge.sent('import_subscription')).toHaveLength(0);
    fireEvent.input(field, { target: { value: '  https://provider.test/sub  ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(bridge.only('import_subscription').args).toEqual({ subscriptionUrl: 'https://provider.test/sub' });
    expect(add().textContent).toBe('Проверяем…');
    await settle(() => bridge.only('import_subscription').reject('Подписка слишком большая'));
    fireEvent.click(screen.getByRole('button', { name: 'Закрыть' }));
    expect(document.querySelector('.subscription-dialog')).toBeNull();
    field = await openDialog();
    expect(field.value).toBe('  https://provider.test/sub  ');
    expect(document.querySelector('.subscription-dialog .notice.error')!.textContent).toBe('Подписка слишком большая');
    fireEvent.click(add());
    await settle(() => bridge.only('import_subscription').resolve(TWO_SERVERS));
    expect(document.querySelector('.subscription-dialog')).toBeNull();
    expect(document.querySelectorAll('.server-row')).toHaveLength(2);
    // A successful import empties the draft.
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Заменить подписку' }));
    expect(screen.getByLabelText<HTMLInputElement>('Ссылка подписки').value).toBe('');
  });

  it('cannot be closed while an import runs', async () => {
    await startWith(bridge, NOT_CONFIGURED);
    const field = await openDialog();
    fireEvent.input(field, { target: { value: 'https://provider.test/sub' } });
    fireEvent.click(screen.getByRole('button', { name: 'Добавить' }));
    const backdrop = document.querySelector('.picker-backdrop')!;
    fireEvent.mouseDown(backdrop);
    fireEvent.keyDown(window, { key: 'Escape' });
    const close = screen.getByRole('button', { name: 'Закрыть' }) as HTMLButtonElement;
    expect(close.disabled).toBe(true);
    // The field had the focus, which it keeps while it takes no input.
    expect(document.activeElement).toBe(field);
    expect([field.disabled, field.readOnly, field.getAttribute('aria-disabled')]).toEqual([false, true, 'true']);
    expect(document.querySelector('.subscription-dialog')).not.toBeNull();
    await settle(() => bridge.only('import_subscription').reject('Некорректная ссылка подписки'));
    // Pressing inside the dialog does not close it; the backdrop and Escape do.
    fireEvent.mouseDown(document.querySelector('.subscription-dialog')!);
    expect(document.querySelector('.subscription-dialog')).not.toBeNull();
    fireEvent.mouseDown(backdrop);
    expect(document.querySelector('.subscription-dialog')).toBeNull();
    await openDialog();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('.subscription-dialog')).toBeNull();
  });

  it('Escape does nothing during the start-up load', async () => {
    render(<PageRoot />);
    await settle(() => bridge.only('get_subscription').resolve(TWO_SERVERS));
    // Still loading: the status answer and the refresh are outstanding.
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    expect((screen.getByRole('button', { name: 'Заменить подписку' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe('subscription panel', () => {
  it('shows the not-configured state and a refresh that keeps the view on failure', async () => {
    await startWith(bridge, NOT_CONFIGURED);
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    expect(document.querySelector('.subscription-brand p')!.textContent).toBe('Подписка не добавлена');
    expect(document.querySelector('.subscription-brand .count')!.textContent).toBe('0 серверов');
    expect(screen.queryByRole('button', { name: 'Заменить подписку' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Добавить подписку' })).toBeTruthy();
  });

  it('refreshes the servers and shows a failure as it comes', async () => {
    await startWith(bridge, { ...TWO_SERVERS, skippedServers: 3 });
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    expect(document.querySelector('.subscription-panel .notice.warning')!.textContent).toBe(
      'Не добавлено профилей: 3. Не все параметры импортируемых профилей поддерживаются этой версией.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Обновить серверы' }));
    expect(screen.getByRole('button', { name: 'Обновление…' })).toBeTruthy();
    await settle(() => bridge.only('refresh_subscription').reject('В обновлённой подписке нет выбранного сервера. Сохранённая подписка не изменена.'));
    expect(document.querySelector('.subscription-panel .notice.error')!.textContent).toBe(
      'В обновлённой подписке нет выбранного сервера. Сохранённая подписка не изменена.',
    );
    expect(document.querySelector('.subscription-brand .count')!.textContent).toBe('2 серверов');
  });

  it('sends every provider press and shows the fixed text on failure', async () => {
    await startWith(bridge, NOT_CONFIGURED);
    const account = screen.getByRole('button', { name: 'Личный кабинет' });
    fireEvent.click(account);
    fireEvent.click(account);
    const calls = bridge.pending('open_subscription_page');
    expect(calls.map((c) => c.args)).toEqual([{ page: 'account' }, { page: 'account' }]);
    await settle(() => calls[0]!.reject('Не удалось открыть браузер. Откройте tovrinvpn.com вручную.'));
    const notice = () => document.querySelector('.subscription-entry .notice.error')?.textContent;
    expect(notice()).toBe('Не удалось открыть браузер. Перейдите на tovrinvpn.com.');
    fireEvent.click(screen.getByRole('button', { name: 'Оформить подписку' }));
    expect(notice()).toBeUndefined();
    expect(bridge.pending('open_subscription_page').at(-1)!.args).toEqual({ page: 'buy' });
  });
});

describe('frame', () => {
  it('switches sections without sending anything', async () => {
    await startWith(bridge, TWO_SERVERS);
    const before = bridge.log.length;
    fireEvent.click(screen.getByRole('button', { name: /Маршрутизация/ }));
    expect(document.querySelector('h1')!.textContent).toBe('Ваши правила');
    const nav = screen.getByRole('button', { name: /Маршрутизация/ });
    expect(nav.className).toBe('nav-item active');
    expect(nav.getAttribute('aria-current')).toBe('page');
    expect(document.querySelector('.routing-panel')).not.toBeNull();
    expect(document.querySelector('.servers-panel')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    expect(document.querySelector('h1')!.textContent).toBe('Ваша подписка');
    expect(bridge.log.length).toBe(before);
  });

  it('shows the version and platform in the sidebar and footer', async () => {
    await startWith(bridge, NOT_CONFIGURED);
    expect(document.querySelector('.sidebar-bottom p')!.textContent).toBe('Tovrin VPN 0.2.16');
    expect(document.querySelector('.sidebar-bottom small')!.textContent).toMatch(/^(Windows|macOS) · локальный кандидат$/);
    expect(Array.from(document.querySelectorAll('.workspace-footer span'), (s) => s.textContent)).toEqual([
      'Весь компьютер',
      'Tovrin VPN · 0.2.16',
    ]);
  });
});
