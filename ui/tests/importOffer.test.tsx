import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { PageRoot } from '../src/components/PageRoot';
import type { PendingImportView, SubscriptionView } from '../src/types';
import { FakeBridge } from './support/fakeBridge';
import { advance, DOWN, NOT_CONFIGURED, settle, startWith, TWO_SERVERS, UP } from './support/page';

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
});

const OFFER: PendingImportView = { id: '0b7e6f0c-3c0e-4f43-9d43-1f0a6c2b9e51', host: 'provider.example' };
const OTHER: PendingImportView = { id: '7d1c1f7e-8f6a-4c8e-b1d2-5a4e3c2b1a09', host: 'other.example' };
const NEW_LIST: SubscriptionView = {
  configured: true,
  skippedServers: 0,
  servers: [
    { id: 'server-1', name: 'Oslo', protocol: 'Hysteria2' },
    { id: 'server-2', name: 'Rome', protocol: 'VLESS Reality' },
  ],
  selectedServerId: 'server-1',
};

const panel = () => document.querySelector<HTMLElement>('.import-offer');
const acceptButton = () => panel()!.querySelector<HTMLButtonElement>('.button.primary')!;
const dismissButton = () => panel()!.querySelector<HTMLButtonElement>('.button.secondary')!;
const offerError = () => panel()?.querySelector('.notice.error')?.textContent ?? null;

// Answers the one pending_import in flight.
async function answerPoll(reply: PendingImportView | null) {
  await settle(() => bridge.only('pending_import').resolve(reply));
}

describe('offer polling', () => {
  it('polls at start, on the event, on focus and every second, one call at a time', async () => {
    vi.useFakeTimers();
    await startWith(bridge, NOT_CONFIGURED);
    expect(bridge.sent('pending_import')).toHaveLength(1);

    // Triggers while a poll is in flight are dropped, not queued.
    bridge.emit('subscription-import-offered');
    window.dispatchEvent(new Event('focus'));
    await advance(1000);
    expect(bridge.sent('pending_import')).toHaveLength(1);
    await answerPoll(null);
    expect(panel()).toBeNull();

    bridge.emit('subscription-import-offered');
    expect(bridge.sent('pending_import')).toHaveLength(2);
    await answerPoll(OFFER);
    expect(panel()).not.toBeNull();

    window.dispatchEvent(new Event('focus'));
    expect(bridge.sent('pending_import')).toHaveLength(3);
    await answerPoll(OFFER);

    await advance(1000);
    expect(bridge.sent('pending_import')).toHaveLength(4);
    // A failed poll keeps what is shown.
    await settle(() => bridge.only('pending_import').reject('boom'));
    expect(panel()).not.toBeNull();
    await advance(1000);
    await answerPoll(null);
    expect(panel()).toBeNull();
  });

  it('goes on polling when the subscription is refused, and drops a late one at once', async () => {
    vi.useFakeTimers();
    bridge.holdListens();
    const page = render(<PageRoot />);
    expect(bridge.listens.map((l) => l.event)).toEqual(['subscription-import-offered']);
    await settle(() => bridge.listens[0]!.reject('Command event/listen not allowed'));
    await answerPoll(null);
    await advance(1000);
    await answerPoll(OFFER);
    expect(panel()).not.toBeNull();
    window.dispatchEvent(new Event('focus'));
    expect(bridge.pending('pending_import')).toHaveLength(1);
    page.unmount();

    // A second page whose listen answers only after it has gone away.
    bridge = new FakeBridge().holdListens();
    setBridge(bridge);
    const later = render(<PageRoot />);
    later.unmount();
    await settle(() => bridge.listens[0]!.resolve());
    expect(bridge.listens[0]!.unsubscribed).toBe(true);
    expect(bridge.listenerCount('subscription-import-offered')).toBe(0);
    // Its timer and focus listener went with it.
    const sent = bridge.sent('pending_import').length;
    window.dispatchEvent(new Event('focus'));
    await advance(3000);
    expect(bridge.sent('pending_import')).toHaveLength(sent);
  });

  it('unsubscribes when the page goes away', async () => {
    const page = await startWith(bridge, NOT_CONFIGURED);
    expect(bridge.listenerCount('subscription-import-offered')).toBe(1);
    page.unmount();
    expect(bridge.listenerCount('subscription-import-offered')).toBe(0);
  });
});

describe('the offer panel', () => {
  it.each([
    ['no subscription', NOT_CONFIGURED, DOWN, 'Добавить подписку в Tovrin VPN?', 'Добавить подписку', false],
    ['a subscription', TWO_SERVERS, DOWN, 'Заменить текущую подписку?', 'Заменить подписку', false],
    ['connected', TWO_SERVERS, UP, 'Заменить текущую подписку?', 'Заменить подписку', true],
  ] as const)('with %s', async (_case, view, status, heading, label, connected) => {
    await startWith(bridge, view, status);
    await answerPoll(OFFER);
    const section = screen.getByRole('region', { name: 'Добавление подписки из браузера' });
    expect(section.className).toBe('panel import-offer');
    // Directly under the top bar, above the connection card.
    expect(section.previousElementSibling!.className).toBe('topbar');
    expect(section.nextElementSibling!.className).toMatch(/^connection-card/);
    expect(section.querySelector('h2')!.textContent).toBe(heading);
    const lines = Array.from(section.querySelectorAll('p'), (p) => p.textContent);
    // The site stands under the question, where a short panel keeps it in view with the buttons.
    expect(lines).toEqual([
      'Сайт: provider.example',
      'Из браузера получена ссылка. Продолжайте, если вы сами нажали кнопку добавления на сайте вашего VPN-сервиса.',
      ...(view.configured
        ? ['После успешного добавления список серверов будет заменён. При ошибке текущая подписка сохранится.']
        : []),
      ...(connected ? ['Сначала отключите VPN. После этого можно подтвердить добавление.'] : []),
    ]);
    expect(section.querySelector('.notice.warning') !== null).toBe(connected);
    expect(acceptButton().textContent).toBe(label);
    expect(acceptButton().disabled).toBe(connected);
    expect(dismissButton().textContent).toBe('Отмена');
    expect(dismissButton().disabled).toBe(false);
  });

  it('stands in every section', async () => {
    await startWith(bridge, TWO_SERVERS);
    await answerPoll(OFFER);
    for (const section of [/Маршрутизация/, /Подписка/, /Подключение/]) {
      fireEvent.click(screen.getByRole('button', { name: section }));
      expect(panel()).not.toBeNull();
    }
  });

  it('shows the host only as text, however long or strange', async () => {
    const hosts = [
      '<img src=x onerror="window.hacked=1">',
      `${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(57)}.com`,
      'пример.рф',
      'xn--e1afmkfd.xn--p1ai',
    ];
    await startWith(bridge, NOT_CONFIGURED);
    for (const host of hosts) {
      bridge.emit('subscription-import-offered');
      await answerPoll({ id: OFFER.id, host });
      const line = panel()!.querySelector('.offer-host')!;
      expect(line.textContent).toBe(`Сайт: ${host}`);
      expect(line.querySelector('strong')!.textContent).toBe(host);
      expect(line.querySelectorAll('img')).toHaveLength(0);
    }
    // A reply without a host shows no site line; one without a text id is no offer.
    bridge.emit('subscription-import-offered');
    await answerPoll({ id: OFFER.id } as PendingImportView);
    expect(panel()!.querySelector('.offer-host')).toBeNull();
    bridge.emit('subscription-import-offered');
    await answerPoll({ id: 5 } as unknown as PendingImportView);
    expect(panel()).toBeNull();
  });
});

describe('accepting and dismissing', () => {
  it('hands an accepted offer to the page', async () => {
    await startWith(bridge, TWO_SERVERS);
    // A failed refresh leaves its text; a link typed into the dialog stays typed.
    fireEvent.click(screen.getByRole('button', { name: '↻ Обновить' }));
    await settle(() => bridge.only('refresh_subscription').reject('Подписка слишком большая'));
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Заменить подписку' }));
    const field = document.querySelector<HTMLInputElement>('.subscription-dialog input')!;
    fireEvent.input(field, { target: { value: 'https://typed.example/sub' } });
    await answerPoll(OFFER);

    fireEvent.click(acceptButton());
    expect(bridge.only('accept_import').args).toEqual({ id: OFFER.id });
    expect(acceptButton().textContent).toBe('Добавляем…');
    expect(acceptButton().disabled).toBe(true);
    expect(dismissButton().disabled).toBe(true);
    // A second click while the call runs sends nothing.
    fireEvent.click(acceptButton());
    fireEvent.click(dismissButton());
    expect(bridge.sent('accept_import')).toHaveLength(1);
    expect(bridge.sent('dismiss_import')).toHaveLength(0);
    await settle(() => bridge.only('accept_import').resolve(NEW_LIST));

    expect(panel()).toBeNull();
    expect(document.querySelector('.subscription-dialog')).toBeNull();
    expect(document.querySelector('h1')!.textContent).toBe('Подключение');
    expect(Array.from(document.querySelectorAll('.server-copy strong'), (s) => s.textContent)).toEqual([
      'Oslo',
      'Rome',
    ]);
    expect(document.querySelector('.servers-panel .notice.error')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Заменить подписку' }));
    expect(document.querySelector<HTMLInputElement>('.subscription-dialog input')!.value).toBe(
      'https://typed.example/sub',
    );
  });

  it('clears the badges of the old list, also when the ids stay the same', async () => {
    vi.useFakeTimers();
    await startWith(bridge, TWO_SERVERS);
    fireEvent.click(screen.getByRole('button', { name: 'Проверить все' }));
    // An offer arrives during the run: accepting it is allowed.
    await advance(1000);
    await answerPoll(null);
    await advance(1000);
    await answerPoll(OFFER);
    expect(acceptButton().disabled).toBe(false);
    await settle(() =>
      bridge.only('check_nodes').resolve({
        running: false,
        results: [
          { serverId: 'server-1', state: 'reachable', latencyMs: 42, checkedAt: Date.now() },
          { serverId: 'server-2', state: 'no_response', latencyMs: null, checkedAt: Date.now() },
        ],
      }),
    );
    expect(document.querySelector('.node-badge')!.textContent).toBe('42 мс');
    fireEvent.click(acceptButton());
    await settle(() => bridge.only('accept_import').resolve({ ...TWO_SERVERS }));
    expect(Array.from(document.querySelectorAll('.node-badge'), (b) => b.textContent)).toEqual([
      'Не проверено',
      'Не проверено',
    ]);
  });

  it('keeps a failed accept on show until the offer changes', async () => {
    vi.useFakeTimers();
    await startWith(bridge, TWO_SERVERS);
    await answerPoll(OFFER);
    fireEvent.click(acceptButton());
    await settle(() => bridge.only('accept_import').reject('Сервер подписки вернул HTTP 503'));
    expect(offerError()).toBe('Сервер подписки вернул HTTP 503');
    expect(panel()!.querySelector('.notice.error')!.getAttribute('role')).toBe('alert');
    expect(acceptButton().disabled).toBe(false);
    expect(acceptButton().textContent).toBe('Заменить подписку');

    // Polls that bring the same offer keep the text; another offer clears it.
    await advance(1000);
    await answerPoll({ ...OFFER });
    await advance(1000);
    await answerPoll({ ...OFFER });
    expect(offerError()).toBe('Сервер подписки вернул HTTP 503');
    await advance(1000);
    await answerPoll(OTHER);
    expect(offerError()).toBeNull();
    expect(panel()!.querySelector('.offer-host')!.textContent).toBe('Сайт: other.example');

    // An expired offer takes its error with it: the next offer starts clean.
    fireEvent.click(acceptButton());
    expect(bridge.only('accept_import').args).toEqual({ id: OTHER.id });
    await settle(() =>
      bridge.only('accept_import').reject('Ссылка устарела. Нажмите «Добавить в Tovrin VPN» на сайте ещё раз.'),
    );
    await advance(1000);
    await answerPoll(null);
    expect(panel()).toBeNull();
    await advance(1000);
    await answerPoll(OTHER);
    expect(offerError()).toBeNull();
  });

  it('lets a poll replace the offer while an accept runs', async () => {
    vi.useFakeTimers();
    await startWith(bridge, NOT_CONFIGURED);
    await answerPoll(OFFER);
    fireEvent.click(acceptButton());
    await advance(1000);
    await answerPoll(OTHER);
    expect(panel()!.querySelector('.offer-host')!.textContent).toBe('Сайт: other.example');
    expect(acceptButton().textContent).toBe('Добавляем…');
    await settle(() => bridge.only('accept_import').reject('Подписка слишком большая'));
    expect(offerError()).toBe('Подписка слишком большая');
  });

  it('dismisses while connected and shows its own text when that fails', async () => {
    await startWith(bridge, TWO_SERVERS, UP);
    await answerPoll(OFFER);
    fireEvent.click(dismissButton());
    expect(bridge.only('dismiss_import').args).toEqual({ id: OFFER.id });
    await settle(() => bridge.only('dismiss_import').reject('Command dismiss_import not allowed'));
    expect(offerError()).toBe('Не удалось закрыть предложение. Попробуйте ещё раз.');
    fireEvent.click(dismissButton());
    await settle(() => bridge.only('dismiss_import').resolve(null));
    expect(panel()).toBeNull();
  });

  it('enables accept after a disconnect without asking for the offer again', async () => {
    vi.useFakeTimers();
    await startWith(bridge, TWO_SERVERS, UP);
    await answerPoll(OFFER);
    expect(acceptButton().disabled).toBe(true);
    // Clicking the disabled button does nothing.
    fireEvent.click(acceptButton());
    expect(bridge.sent('accept_import')).toHaveLength(0);

    fireEvent.click(screen.getByRole('button', { name: 'Отключить' }));
    const polls = bridge.sent('pending_import').length;
    await settle(() => bridge.only('stop_vpn').resolve(DOWN));
    expect(bridge.sent('pending_import')).toHaveLength(polls);
    expect(panel()!.querySelector('.notice.warning')).toBeNull();
    expect(acceptButton().disabled).toBe(false);
  });

  it('is busy while a subscription command or a connect runs', async () => {
    render(<PageRoot />);
    await answerPoll(OFFER);
    // The start-up load holds the subscription busy.
    expect(acceptButton().disabled).toBe(true);
    await settle(() => bridge.only('get_subscription').resolve(TWO_SERVERS));
    await settle(() => bridge.only('vpn_status').resolve(DOWN));
    expect(acceptButton().disabled).toBe(true);
    await settle(() => bridge.only('refresh_subscription').resolve(TWO_SERVERS));
    expect(acceptButton().disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Подключить' }));
    expect(acceptButton().disabled).toBe(true);
    expect(dismissButton().disabled).toBe(false);
    await settle(() => bridge.only('start_vpn').resolve(UP));
    expect(acceptButton().disabled).toBe(true);
  });
});
