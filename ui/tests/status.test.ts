import { beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/bridge';
import { createStatusController, type StatusController } from '../src/logic/status';
import type { VpnStatus } from '../src/types';
import { FakeBridge } from './support/fakeBridge';

const UP: VpnStatus = { connected: true, message: 'Подключено' };
const DOWN: VpnStatus = { connected: false, message: 'Не подключено' };
const BUSY_DOWN: VpnStatus = { connected: false, message: 'stale' };

// Lets every settled promise run its reactions.
const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

let bridge: FakeBridge;
let events: string[];
let controller: StatusController;

beforeEach(() => {
  bridge = new FakeBridge();
  setBridge(bridge);
  events = [];
  controller = createStatusController({
    status: (s) => events.push(`status ${s.message}`),
    statusError: (text) => events.push(`statusError ${text}`),
    connectPending: (pending) => events.push(`pending ${pending}`),
    connectError: (text) => events.push(`connectError ${text}`),
  });
});

describe('shared status request', () => {
  it('joins the request in flight and sends a new one only after it settled', async () => {
    void controller.pollStatus();
    void controller.pollStatus();
    void controller.pollStatus();
    expect(bridge.sent('vpn_status')).toHaveLength(1);
    bridge.only('vpn_status').resolve(UP);
    await flush();
    // Every waiter got the one answer.
    expect(events).toEqual(['status Подключено', 'status Подключено', 'status Подключено']);
    void controller.pollStatus();
    expect(bridge.sent('vpn_status')).toHaveLength(2);
  });

  it('is free again before the waiters see the outcome', async () => {
    const first = controller.sharedStatusRequest();
    let sentFromWaiter = 0;
    const waiter = first.outcome.then(() => {
      controller.sharedStatusRequest();
      sentFromWaiter = bridge.sent('vpn_status').length;
    });
    bridge.only('vpn_status').reject('boom');
    await waiter;
    expect(sentFromWaiter).toBe(2);
  });

  it('applies a rejection as the status error text', async () => {
    void controller.pollStatus();
    bridge.only('vpn_status').reject('Не удалось завершить проверку состояния VPN');
    await flush();
    expect(events).toEqual(['statusError Не удалось завершить проверку состояния VPN']);
  });
});

// Which status replies a connect click lets through. A reply belongs to the request that was in
// flight when it was asked for; `sent` says when that request went out, `arrives` when it answers.
describe('status replies around a connect', () => {
  it.each([
    ['sent before the click, arrives during the call', 'before', 'during', false],
    ['sent before the click, arrives after the call', 'before', 'after', false],
    ['sent during the call, arrives during it', 'during', 'during', true],
    ['sent during the call, arrives after it', 'during', 'after', false],
  ] as const)('%s', async (_case, sent, arrives, applied) => {
    if (sent === 'before') void controller.pollStatus();
    const toggle = controller.toggleConnection(false, 'system', []);
    if (sent === 'during') void controller.pollStatus();
    const status = bridge.only('vpn_status');
    const start = bridge.only('start_vpn');
    if (arrives === 'during') {
      status.resolve(BUSY_DOWN);
      await flush();
      start.resolve(UP);
    } else {
      start.resolve(UP);
      await flush();
      status.resolve(BUSY_DOWN);
    }
    await toggle;
    await flush();
    const applied_ = events.filter((e) => e.startsWith('status'));
    expect(applied_).toEqual(applied ? ['status stale', 'status Подключено'] : ['status Подключено']);
    expect(events.at(-1)).toBe('pending false');
  });

  it('after the call only a request sent after its end is applied', async () => {
    await (async () => {
      const toggle = controller.toggleConnection(true, 'system', []);
      bridge.only('stop_vpn').resolve(DOWN);
      await toggle;
    })();
    void controller.pollStatus();
    bridge.only('vpn_status').resolve(UP);
    await flush();
    expect(events.filter((e) => e.startsWith('status'))).toEqual([
      'status Не подключено',
      'status Подключено',
    ]);
  });

  it('sends start_vpn with the mode and paths, stop_vpn with nothing', async () => {
    const connect = controller.toggleConnection(false, 'bypass', ['chrome.exe', 'Telegram.exe']);
    expect(bridge.only('start_vpn').args).toEqual({
      mode: 'bypass',
      selectedPaths: ['chrome.exe', 'Telegram.exe'],
    });
    bridge.only('start_vpn').resolve(UP);
    await connect;
    const disconnect = controller.toggleConnection(true, 'bypass', ['chrome.exe']);
    expect(bridge.only('stop_vpn').args).toEqual({});
    bridge.only('stop_vpn').resolve(DOWN);
    await disconnect;
  });

  it('a second click before the first settled starts no second call', async () => {
    const first = controller.toggleConnection(false, 'system', []);
    void controller.toggleConnection(false, 'system', []);
    expect(bridge.sent('start_vpn')).toHaveLength(1);
    bridge.only('start_vpn').resolve(UP);
    await first;
  });
});

describe('a rejected connect', () => {
  it('shows the text, polls once, and stays pending until that poll ends', async () => {
    const toggle = controller.toggleConnection(false, 'system', []);
    bridge.only('start_vpn').reject('Сначала импортируйте подписку и выберите сервер');
    await flush();
    expect(events).toEqual([
      'pending true',
      'connectError ',
      'connectError Сначала импортируйте подписку и выберите сервер',
    ]);
    // The follow-up poll sent a request of its own, since none was in flight.
    bridge.only('vpn_status').resolve(DOWN);
    await toggle;
    expect(events.slice(3)).toEqual(['status Не подключено', 'pending false']);
  });

  it('joins a request sent during the call and applies it', async () => {
    const toggle = controller.toggleConnection(false, 'system', []);
    void controller.pollStatus();
    bridge.only('start_vpn').reject('no');
    await flush();
    expect(bridge.sent('vpn_status')).toHaveLength(1);
    bridge.only('vpn_status').resolve(BUSY_DOWN);
    await toggle;
    expect(events.filter((e) => e.startsWith('status'))).toEqual(['status stale', 'status stale']);
  });

  it('joins a request sent before the click and drops it, then nothing else is sent', async () => {
    void controller.pollStatus();
    const toggle = controller.toggleConnection(false, 'system', []);
    bridge.only('start_vpn').reject('no');
    await flush();
    bridge.only('vpn_status').resolve(BUSY_DOWN);
    await toggle;
    expect(events.filter((e) => e.startsWith('status'))).toEqual([]);
    expect(bridge.sent('vpn_status')).toHaveLength(1);
    expect(events.at(-1)).toBe('pending false');
  });

  it('turns a shell Error into its message text', async () => {
    const toggle = controller.toggleConnection(false, 'system', []);
    bridge.only('start_vpn').reject(new Error('Неизвестный режим подключения'));
    await flush();
    bridge.only('vpn_status').resolve(DOWN);
    await toggle;
    expect(events).toContain('connectError Неизвестный режим подключения');
  });
});
