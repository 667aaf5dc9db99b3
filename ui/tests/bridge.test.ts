import { describe, expect, it, vi } from 'vitest';
import { errorText, shellBridge, type ShellScript } from '../src/bridge';

function fakeShell() {
  const handlers: Array<(message: unknown) => void> = [];
  const unsubscribe = vi.fn(() => Promise.resolve());
  const shell: ShellScript = {
    invoke: vi.fn((command: string) =>
      command === 'vpn_status' ? Promise.resolve({ connected: false, message: 'x' }) : Promise.reject('Команда недоступна'),
    ),
    listen: vi.fn(async (_event: string, handler: (message: unknown) => void) => {
      handlers.push(handler);
      return unsubscribe;
    }),
  };
  return { shell, handlers, unsubscribe };
}

describe('shell bridge', () => {
  it('passes commands through and keeps a rejection text as it is', async () => {
    const { shell } = fakeShell();
    const bridge = shellBridge(shell);
    await expect(bridge.invoke('vpn_status', {})).resolves.toEqual({ connected: false, message: 'x' });
    await expect(bridge.invoke('stop_vpn', {})).rejects.toBe('Команда недоступна');
    expect(shell.invoke).toHaveBeenCalledWith('stop_vpn', {});
  });

  it('hands a handler the payload of each delivery and unsubscribes once', async () => {
    const { shell, handlers, unsubscribe } = fakeShell();
    const seen: unknown[] = [];
    const stop = await shellBridge(shell).listen('subscription-import-offered', (p) => seen.push(p));
    expect(shell.listen).toHaveBeenCalledWith('subscription-import-offered', expect.any(Function));
    handlers[0]!({ event: 'subscription-import-offered', id: 3, payload: null });
    handlers[0]!({ event: 'subscription-import-offered', id: 3, payload: { extra: 1 } });
    expect(seen).toEqual([null, { extra: 1 }]);
    stop();
    stop();
    await Promise.resolve();
    await Promise.resolve();
    expect(unsubscribe).toHaveBeenCalledTimes(1);
  });

  it('rejects when the shell refuses the listen call', async () => {
    const shell: ShellScript = {
      invoke: () => Promise.resolve(null),
      listen: () => Promise.reject('event/listen is not allowed'),
    };
    await expect(shellBridge(shell).listen('e', () => {})).rejects.toBe('event/listen is not allowed');
  });
});

describe('errorText', () => {
  it.each([
    ['a text', 'Подписка слишком большая', 'Подписка слишком большая'],
    ['an Error', new Error('Неизвестная страница'), 'Неизвестная страница'],
    ['an object with a message', { message: 'Выбранный сервер не найден в подписке' }, 'Выбранный сервер не найден в подписке'],
    ['anything else', 42, '42'],
  ])('%s', (_case, error, text) => {
    expect(errorText(error)).toBe(text);
  });
});
