// Helpers for tests that drive the whole page through a FakeBridge.
import { act, render } from '@testing-library/preact';
import { h } from 'preact';
import { vi } from 'vitest';
import { PageRoot } from '../../src/components/PageRoot';
import type { SubscriptionView, VpnStatus } from '../../src/types';
import type { FakeBridge } from './fakeBridge';

export const UP: VpnStatus = { connected: true, message: 'Подключено' };
export const DOWN: VpnStatus = { connected: false, message: 'Не подключено' };
export const NOT_CONFIGURED: SubscriptionView = {
  configured: false,
  skippedServers: 0,
  servers: [],
  selectedServerId: null,
};
export const TWO_SERVERS: SubscriptionView = {
  configured: true,
  skippedServers: 0,
  servers: [
    { id: 'server-1', name: '\u{1f1e9}\u{1f1ea} Frankfurt', protocol: 'VLESS Reality' },
    { id: 'server-2', name: 'Tokyo', protocol: 'Hysteria2' },
  ],
  selectedServerId: 'server-1',
};

// Runs the reactions of settled replies and the redraws they cause.
export async function settle(step?: () => void) {
  await act(async () => {
    step?.();
    await new Promise<void>((resolve) => queueMicrotask(resolve));
  });
  await act(async () => {});
}

export async function advance(ms: number) {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
}

// Lets a long server list display the rows that follow its first display, a step after each paint.
export async function drawAllRows() {
  for (let step = 0; step < 50; step++) await advance(20);
}

// Starts the page and lets the start-up load end: not configured, or configured and disconnected
// (or connected, which sends no refresh).
export async function startWith(
  bridge: FakeBridge,
  view: SubscriptionView,
  status: VpnStatus = DOWN,
) {
  const page = render(h(PageRoot, {}));
  await settle(() => bridge.only('get_subscription').resolve(view));
  await settle(() => bridge.only('vpn_status').resolve(status));
  if (view.configured && !status.connected) {
    await settle(() => bridge.only('refresh_subscription').resolve(view));
  }
  return page;
}
