import { fireEvent, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import * as servers from '../src/logic/servers';
import type { NodeCheckEntry, SubscriptionView } from '../src/types';
import { FakeBridge } from './support/fakeBridge';
import { FIRST_ROWS, ROWS_PER_STEP } from '../src/components/ServersPanel';
import { advance, drawAllRows, settle, startWith } from './support/page';

// Every drawing of a server row reads its name once: the calls, name by name, count the drawings.
vi.mock('../src/logic/servers', async (original) => {
  const real = await original<typeof servers>();
  return { ...real, parseServerName: vi.fn(real.parseServerName) };
});
const parse = vi.mocked(servers.parseServerName);
const drawn = (name: string) => parse.mock.calls.filter(([n]) => n === name).length;

const COUNT = 128;
const name = (i: number) => `\u{1f1e9}\u{1f1ea} Server ${i}`;
const view = (selected: number): SubscriptionView => ({
  configured: true,
  skippedServers: 0,
  servers: Array.from({ length: COUNT }, (_, i) => ({
    id: `server-${i + 1}`,
    name: name(i + 1),
    protocol: 'Hysteria2',
  })),
  selectedServerId: `server-${selected}`,
});

describe('server list', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = new FakeBridge();
    bridge.answer('update_status', { enabled: false, phase: 'disabled', version: null, notes: null, received: 0, total: null, error: null });
    bridge.answer('list_running_apps', []);
    bridge.answer('pending_import', null);
    setBridge(bridge);
  });

  it('holds every row from the first display and displays the others after it, step by step', async () => {
    await startWith(bridge, view(1));
    const rows = () => [...document.querySelectorAll<HTMLElement>('.server-row')];
    const displayed = () => rows().filter((row) => row.style.display !== 'none').length;
    // Every server has its row at once, in subscription order; the first display shows the rows
    // that fit the window (768 px high here), no more.
    const first = Math.max(FIRST_ROWS, Math.ceil(window.innerHeight / 72) + 2);
    expect(rows().map((row) => row.querySelector('strong')!.textContent)).toEqual(
      view(1).servers.map((_, i) => `Server ${i + 1}`),
    );
    expect(displayed()).toBe(first);
    expect(rows().slice(0, first).every((row) => row.style.display !== 'none')).toBe(true);
    // Then a step at a time; a step draws only the rows it displays.
    parse.mockClear();
    await advance(20);
    expect(displayed()).toBe(first + ROWS_PER_STEP);
    expect(parse.mock.calls.map(([n]) => n)).toEqual(
      view(1).servers.slice(first, first + ROWS_PER_STEP).map((_, i) => name(first + i + 1)),
    );
    await drawAllRows();
    expect(displayed()).toBe(COUNT);
  });

  it('draws no row on a clock tick; a badge redraws alone when its result turns stale', async () => {
    await startWith(bridge, view(1));
    await drawAllRows();
    expect(document.querySelectorAll('.server-row')).toHaveLength(COUNT);
    fireEvent.click(screen.getByRole('button', { name: 'Проверить все' }));
    const checkedAt = Date.now();
    const results: NodeCheckEntry[] = view(1).servers.map((s, i) => ({
      serverId: s.id,
      state: 'reachable',
      latencyMs: i + 1,
      checkedAt,
    }));
    await settle(() => bridge.only('check_nodes').resolve({ running: false, results }));
    parse.mockClear();
    // Five minutes of ticks, the last of them 300,000 ms after the check: not stale yet.
    await advance(5_000);
    vi.setSystemTime(checkedAt + 299_000);
    await advance(1_000);
    expect(document.querySelectorAll('.node-badge.stale')).toHaveLength(0);
    await advance(1_000);
    // Every badge shows its result as stale; no row was drawn for it.
    expect(document.querySelectorAll('.node-badge.stale')).toHaveLength(COUNT);
    expect(parse).not.toHaveBeenCalled();
  });

  it('redraws only the rows whose own data changed', async () => {
    await startWith(bridge, view(1));
    await drawAllRows();
    fireEvent.click(screen.getByRole('button', { name: 'Проверить все' }));
    const queued = (id: string): NodeCheckEntry => ({ serverId: id, state: 'queued', latencyMs: null, checkedAt: null });
    const ids = view(1).servers.map((s) => s.id);
    parse.mockClear();
    // A progress answer repeats every entry as new objects; only the row whose result changed redraws.
    await advance(250);
    await settle(() =>
      bridge.only('node_check_status').resolve({
        running: true,
        results: ids.map((id, i) => (i === 2 ? { ...queued(id), state: 'checking' } : queued(id))),
      }),
    );
    expect(document.querySelectorAll('.node-badge.checking')).toHaveLength(1);
    expect(drawn(name(3))).toBe(1);
    expect(parse.mock.calls.filter(([n]) => n !== name(3) && n !== name(1))).toHaveLength(0);
    await settle(() =>
      bridge.only('check_nodes').resolve({ running: false, results: ids.map((id) => ({ ...queued(id), state: 'cancelled' })) }),
    );

    // While connected the session clock runs, and its ticks draw no row.
    fireEvent.click(screen.getByRole('button', { name: /Подключить/ }));
    await settle(() => bridge.only('start_vpn').resolve({ connected: true, message: 'Подключено' }));
    parse.mockClear();
    await advance(5_000);
    expect(document.querySelector('.session-time')!.textContent).toMatch(/^00:00:0[45]$/);
    expect(parse).not.toHaveBeenCalled();
  });
});
