import { act, fireEvent, renderHook, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import {
  badgeClass,
  badgeText,
  badgeTooltip,
  checkProgress,
  isStale,
  useNodeChecks,
} from '../src/logic/nodeChecks';
import type { NodeCheckEntry, NodeCheckState, SubscriptionView } from '../src/types';
import { FakeBridge } from './support/fakeBridge';
import { advance, settle, startWith, UP } from './support/page';

const entry = (
  serverId: string,
  state: string,
  latencyMs: number | null = null,
  checkedAt: number | null = null,
): NodeCheckEntry => ({ serverId, state, latencyMs, checkedAt });

const NONE = 'Нажмите «Проверить все», чтобы проверить подключение через каждый сервер.';

describe('badges', () => {
  it.each<[string, NodeCheckEntry | null, string, string, string]>([
    ['no result', null, 'Не проверено', 'node-badge unchecked', NONE],
    ['queued', entry('s', 'queued'), 'В очереди', 'node-badge queued', NONE],
    ['checking', entry('s', 'checking'), 'Проверяем…', 'node-badge checking', NONE],
    ['reachable', entry('s', 'reachable', 84), '84 мс', 'node-badge reachable',
      'HTTPS-запрос через этот сервер прошёл. Это задержка запроса, а не ICMP-пинг и не проверка скорости.'],
    ['no response', entry('s', 'no_response'), 'Нет ответа', 'node-badge no_response',
      'Проверка через сервер не прошла. Причина может быть в сети, сервере или доступности проверочных сайтов.'],
    ['error', entry('s', 'error'), 'Ошибка проверки', 'node-badge error',
      'Не удалось запустить проверку профиля. Это не означает, что сервер недоступен.'],
    ['cancelled', entry('s', 'cancelled'), 'Не проверено', 'node-badge cancelled', NONE],
    ['a state the page does not know', entry('s', 'timeout'), 'Нет ответа', 'node-badge timeout', NONE],
  ])('%s', (_case, result, text, className, tooltip) => {
    expect([badgeText(result), badgeClass(result, 0), badgeTooltip(result)]).toEqual([
      text,
      className,
      tooltip,
    ]);
  });

  const checkedAt = 1_700_000_000_000;
  it.each<[string, number | null, number, boolean]>([
    ['checked exactly 300,000 ms ago', checkedAt, checkedAt + 300_000, false],
    ['checked 300,001 ms ago', checkedAt, checkedAt + 300_001, true],
    ['no time of check', null, checkedAt * 2, false],
    ['a time of check of 0', 0, checkedAt, false],
  ])('%s', (_case, at, now, stale) => {
    const result = entry('s', 'reachable', 40, at);
    expect(isStale(result, now)).toBe(stale);
    expect(badgeClass(result, now)).toBe(stale ? 'node-badge stale' : 'node-badge reachable');
    expect(badgeText(result)).toBe('40 мс');
  });

  describe('the time of the check in the tooltip', () => {
    const zone = process.env.TZ;
    afterEach(() => {
      process.env.TZ = zone;
    });

    it.each([
      ['UTC', '21:04:05'],
      // Five hours ahead of UTC all year: the local time has passed midnight.
      ['Asia/Yekaterinburg', '02:04:05'],
      ['America/Los_Angeles', '13:04:05'],
    ])('%s', (tz, time) => {
      process.env.TZ = tz;
      const result = entry('s', 'no_response', null, Date.UTC(2024, 0, 15, 21, 4, 5));
      expect(badgeTooltip(result)).toBe(
        `Проверка через сервер не прошла. Причина может быть в сети, сервере или доступности проверочных сайтов. Проверено в ${time}.`,
      );
      expect(badgeTooltip({ ...result, checkedAt: 0 })).not.toContain('Проверено в');
    });
  });

  it('counts the finished entries against all servers', () => {
    const results = [entry('a', 'reachable', 1), entry('b', 'checking'), entry('c', 'cancelled'), entry('d', 'queued')];
    expect(checkProgress(true, results, 7)).toBe('Проверено 2 из 7');
    expect(checkProgress(false, results, 7)).toBe('Доступность и задержка');
  });
});

const FOUR: SubscriptionView = {
  configured: true,
  skippedServers: 0,
  servers: ['Berlin', 'Oslo', 'Rome', 'Tokyo'].map((name, i) => ({
    id: `server-${i + 1}`,
    name,
    protocol: 'VLESS Reality',
  })),
  selectedServerId: 'server-1',
};
const IDS = FOUR.servers.map((s) => s.id);
const state = (running: boolean, results: NodeCheckEntry[]): NodeCheckState => ({ running, results });

describe('node checks on the page', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new FakeBridge();
    bridge.answer('update_status', { enabled: false, phase: 'disabled', version: null, notes: null, received: 0, total: null, error: null });
    bridge.answer('list_running_apps', []);
    setBridge(bridge);
  });

  const checkButton = () =>
    screen.getByRole<HTMLButtonElement>('button', { name: /^(Проверить все|Остановить проверку)$/ });
  const progress = () => document.querySelector('.node-check-tools [role="status"]')!.textContent;
  const badges = () => Array.from(document.querySelectorAll('.node-badge'), (b) => b.textContent);
  const alert = () => document.querySelector('.node-check-tools [role="alert"]')?.textContent;

  it('shows the run at once, follows it every 250 ms and takes the final answer', async () => {
    await startWith(bridge, FOUR);
    expect(progress()).toBe('Доступность и задержка');
    expect(badges()).toEqual(Array(4).fill('Не проверено'));
    fireEvent.click(checkButton());
    expect(bridge.sent('check_nodes')).toHaveLength(1);
    expect(badges()).toEqual(Array(4).fill('В очереди'));
    expect(progress()).toBe('Проверено 0 из 4');
    expect(checkButton().textContent).toBe('Остановить проверку');
    // The rows, the heading button and the connect button are locked; search and tabs are not.
    expect(document.querySelector<HTMLButtonElement>('.server-row')!.disabled).toBe(true);
    expect(document.querySelector<HTMLButtonElement>('.panel-heading .button')!.disabled).toBe(true);
    expect(document.querySelector<HTMLButtonElement>('.connect-button')!.disabled).toBe(true);
    expect(checkButton().disabled).toBe(false);
    fireEvent.input(screen.getByLabelText('Поиск серверов'), { target: { value: 'o' } });
    expect(document.querySelectorAll('.server-row')).toHaveLength(3);
    fireEvent.input(screen.getByLabelText('Поиск серверов'), { target: { value: '' } });

    await advance(249);
    expect(bridge.sent('node_check_status')).toHaveLength(0);
    await advance(1);
    // A firing while a request is outstanding sends nothing.
    await advance(500);
    expect(bridge.sent('node_check_status')).toHaveLength(1);
    const now = Date.now();
    await settle(() =>
      bridge.only('node_check_status').resolve(
        state(true, [entry('server-1', 'reachable', 84, now), entry('server-2', 'no_response', null, now), entry('server-3', 'checking'), entry('server-4', 'queued')]),
      ),
    );
    expect(badges()).toEqual(['84 мс', 'Нет ответа', 'Проверяем…', 'В очереди']);
    expect(progress()).toBe('Проверено 2 из 4');
    // An idle table in the middle of a run is never shown.
    await advance(250);
    await settle(() => bridge.only('node_check_status').resolve(state(false, [])));
    expect(badges()).toEqual(['84 мс', 'Нет ответа', 'Проверяем…', 'В очереди']);
    // A failed poll shows nothing.
    await advance(250);
    await settle(() => bridge.only('node_check_status').reject('boom'));
    expect(alert()).toBeUndefined();

    await advance(250);
    const late = bridge.only('node_check_status');
    await settle(() =>
      bridge.only('check_nodes').resolve(
        state(false, [entry('server-1', 'reachable', 84, now), entry('server-2', 'no_response', null, now), entry('server-3', 'error', null, now), entry('server-4', 'reachable', 120, now)]),
      ),
    );
    await settle(() => late.resolve(state(true, IDS.map((id) => entry(id, 'checking')))));
    expect(badges()).toEqual(['84 мс', 'Нет ответа', 'Ошибка проверки', '120 мс']);
    expect(progress()).toBe('Доступность и задержка');
    expect(checkButton().textContent).toBe('Проверить все');
    await advance(1000);
    expect(bridge.sent('node_check_status')).toHaveLength(4);

    // Five minutes on, the results turn stale and lose their colour.
    await advance(299_000 - 1000);
    expect(document.querySelectorAll('.node-badge.stale')).toHaveLength(0);
    await advance(2000);
    expect(document.querySelectorAll('.node-badge.stale')).toHaveLength(4);
    const first = document.querySelector('.node-badge')!;
    expect(first.textContent).toBe('84 мсПроверить снова');
    expect(first.getAttribute('title')).toMatch(/^HTTPS-запрос через этот сервер прошёл\..* Проверено в \d\d:\d\d:\d\d\.$/);
  });

  it('drops a progress answer of an earlier run, also while a later run is shown', async () => {
    await startWith(bridge, FOUR);
    fireEvent.click(checkButton());
    await advance(250);
    const earlier = bridge.only('node_check_status');
    await settle(() =>
      bridge.only('check_nodes').resolve(state(false, IDS.map((id) => entry(id, 'reachable', 10, Date.now())))),
    );
    fireEvent.click(checkButton());
    expect(badges()).toEqual(Array(4).fill('В очереди'));
    await settle(() => earlier.resolve(state(true, IDS.map((id) => entry(id, 'no_response', null, Date.now())))));
    expect(badges()).toEqual(Array(4).fill('В очереди'));
    expect(progress()).toBe('Проверено 0 из 4');
    // The answers of the run under way are shown.
    await advance(250);
    await settle(() =>
      bridge.only('node_check_status').resolve(
        state(true, [entry('server-1', 'reachable', 30, Date.now()), entry('server-2', 'checking'), entry('server-3', 'queued'), entry('server-4', 'queued')]),
      ),
    );
    expect(badges()).toEqual(['30 мс', 'Проверяем…', 'В очереди', 'В очереди']);
  });

  it('turns unfinished rows to unchecked when the run is refused, and shows why', async () => {
    await startWith(bridge, FOUR);
    fireEvent.click(checkButton());
    fireEvent.click(checkButton());
    await advance(250);
    await settle(() =>
      bridge.only('node_check_status').resolve(state(true, [entry('server-1', 'reachable', 50, Date.now()), entry('server-2', 'checking'), entry('server-3', 'queued'), entry('server-4', 'queued')])),
    );
    // The first press turned the button into the stop button; the second press stopped.
    expect(bridge.sent('cancel_node_checks')).toHaveLength(1);
    await settle(() => bridge.only('cancel_node_checks').reject('boom'));
    expect(alert()).toBe('Не удалось остановить проверку. Она завершится по тайм-ауту.');
    expect(checkButton().textContent).toBe('Остановить проверку');
    await settle(() => bridge.only('check_nodes').reject('Проверка уже идёт'));
    expect(badges()).toEqual(['50 мс', 'Не проверено', 'Не проверено', 'Не проверено']);
    expect(alert()).toBe('Проверка уже идёт');
    expect(checkButton().textContent).toBe('Проверить все');
    // The next start clears the text.
    fireEvent.click(checkButton());
    expect(alert()).toBeUndefined();
    await settle(() => bridge.only('check_nodes').reject('Сначала добавьте подписку'));
    expect(badges()).toEqual(Array(4).fill('Не проверено'));
  });

  it('keeps the badges on selection, clears them on refresh and resets on a new server list', async () => {
    await startWith(bridge, FOUR);
    fireEvent.click(checkButton());
    await settle(() => bridge.only('check_nodes').resolve(state(false, IDS.map((id, i) => entry(id, 'reachable', 10 * (i + 1), Date.now())))));
    fireEvent.click(document.querySelectorAll('.server-row')[1]!);
    await settle(() => bridge.only('select_server').resolve({ ...FOUR, selectedServerId: 'server-2' }));
    expect(badges()).toEqual(['10 мс', '20 мс', '30 мс', '40 мс']);
    // A refresh clears the badges even with the same servers, but keeps a failure text.
    fireEvent.click(checkButton());
    await settle(() => bridge.only('check_nodes').reject('Сначала отключите VPN, затем измените подписку или сервер.'));
    fireEvent.click(screen.getByRole('button', { name: '↻ Обновить' }));
    await settle(() => bridge.only('refresh_subscription').resolve(FOUR));
    expect(badges()).toEqual(Array(4).fill('Не проверено'));
    expect(alert()).toBe('Сначала отключите VPN, затем измените подписку или сервер.');
    fireEvent.click(screen.getByRole('button', { name: '↻ Обновить' }));
    await settle(() => bridge.only('refresh_subscription').resolve({ ...FOUR, servers: FOUR.servers.slice(1) }));
    expect(alert()).toBeUndefined();
  });

  it('cannot start while the tunnel is up or the status is unknown', async () => {
    await startWith(bridge, FOUR, UP);
    expect(checkButton().disabled).toBe(true);
    expect(document.querySelector('.node-check-tools p')!.textContent).toBe(
      'Отключите Tovrin VPN, чтобы проверить серверы из вашей сети.',
    );
    await advance(3000);
    await settle(() => bridge.only('vpn_status').resolve({ connected: false, message: 'Не подключено' }));
    expect(checkButton().disabled).toBe(false);
    expect(document.querySelector('.node-check-tools p')!.textContent).toBe(
      'Проверка проходит через каждый сервер. После смены сети запустите её снова.',
    );
    await advance(3000);
    await settle(() => bridge.only('vpn_status').reject('Не удалось завершить проверку состояния VPN'));
    expect(checkButton().disabled).toBe(true);
  });
});

describe('the node-check controller', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new FakeBridge();
    setBridge(bridge);
  });

  const shown = (checks: { running: boolean; results: NodeCheckEntry[]; error: string }) => ({
    running: checks.running,
    states: checks.results.map((result) => `${result.serverId} ${result.state}`),
    error: checks.error,
  });

  it('ends the shown run on a new server list, and a run still under way goes on being applied', async () => {
    const view = renderHook((ids: string[]) => useNodeChecks(ids), { initialProps: ['a', 'b'] });
    await act(() => view.result.current.start());
    await act(() => view.result.current.cancel());
    await settle(() => bridge.only('cancel_node_checks').reject('boom'));
    const during = {
      running: true,
      states: ['a queued', 'b queued'],
      error: 'Не удалось остановить проверку. Она завершится по тайм-ауту.',
    };
    expect(shown(view.result.current)).toEqual(during);

    // The same ids in the same order, in a list of its own: nothing changes.
    view.rerender(['a', 'b']);
    expect(shown(view.result.current)).toEqual(during);

    view.rerender(['a', 'c']);
    expect(shown(view.result.current)).toEqual({ running: false, states: [], error: '' });

    // The run of this page is not over: its progress and its final answer still count.
    await advance(250);
    await settle(() => bridge.only('node_check_status').resolve(state(true, [entry('a', 'checking'), entry('b', 'queued')])));
    expect(shown(view.result.current)).toEqual({ running: true, states: ['a checking', 'b queued'], error: '' });
    await settle(() => bridge.only('check_nodes').resolve(state(false, [entry('a', 'reachable', 5, 1), entry('b', 'cancelled')])));
    expect(shown(view.result.current)).toEqual({ running: false, states: ['a reachable', 'b cancelled'], error: '' });
  });
});
