import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridge } from '../src/bridge';
import { PageRoot } from '../src/components/PageRoot';
import { UpdatesWidget } from '../src/components/UpdatesWidget';
import { INSTALL_GUARD_MS, progressLine, UPDATE_POLL_MS } from '../src/logic/updates';
import type { UpdateStatus } from '../src/types';
import { FakeBridge } from './support/fakeBridge';
import { advance, settle } from './support/page';

const status = (change: Partial<UpdateStatus> = {}): UpdateStatus => ({
  enabled: true,
  phase: 'idle',
  version: null,
  notes: null,
  received: 0,
  total: null,
  error: null,
  ...change,
});
const AVAILABLE = status({ phase: 'available', version: '0.3.0', notes: 'Быстрее подключение.' });
const READY = status({ ...AVAILABLE, phase: 'ready' });

let bridge: FakeBridge;
let reports: boolean[];

beforeEach(() => {
  vi.useFakeTimers();
  bridge = new FakeBridge();
  setBridge(bridge);
  reports = [];
});

function mount() {
  return render(<UpdatesWidget onInstalling={(installing) => reports.push(installing)} />);
}

// Answers the one poll in flight.
async function poll(reply: UpdateStatus) {
  await settle(() => bridge.only('update_status').resolve(reply));
}

const entry = () => document.querySelector<HTMLButtonElement>('.update-entry')!;
const popover = () => document.querySelector('.update-popover');
const lines = () => Array.from(popover()?.querySelectorAll('p') ?? [], (p) => p.textContent);
const button = (name: string) => screen.queryByRole<HTMLButtonElement>('button', { name });
const actions = () =>
  Array.from(document.querySelectorAll('.update-actions button'), (b) => b.textContent);
// Whether a button takes no presses: disabled, or disabled while it keeps the focus.
const unavailable = (b: HTMLButtonElement) => b.disabled || b.getAttribute('aria-disabled') === 'true';

describe('progress figures', () => {
  it.each([
    [5_242_880, 10_485_760, 'Загружаем: 5.0 МБ из 10.0 МБ'],
    [5_242_880, null, 'Загружаем: 5.0 МБ'],
    [5_242_880, 0, 'Загружаем: 5.0 МБ'],
    [0, 1_048_576, 'Загружаем: 0.0 МБ из 1.0 МБ'],
    // 0.25 MB lies halfway and goes up; 104857 bytes are just under 0.1 MB.
    [262_144, 104_857, 'Загружаем: 0.3 МБ из 0.1 МБ'],
    [1_572_864_000, null, 'Загружаем: 1500.0 МБ'],
  ])('%i of %j', (received, total, line) => {
    expect(progressLine(status({ phase: 'downloading', received, total }))).toBe(line);
  });
});

describe('updates widget', () => {
  it('before any status: no channel, a disabled check, and "Позже" closes', async () => {
    mount();
    expect(entry().textContent).toBe('Обновления приложения');
    expect(entry().getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(entry());
    expect(entry().getAttribute('aria-expanded')).toBe('true');
    expect(popover()!.querySelector('h3')!.textContent).toBe('Обновления приложения');
    expect(lines()).toEqual(['Обновления пока недоступны. Работа VPN не ограничена.']);
    expect(actions()).toEqual(['Проверить обновления', 'Позже']);
    expect(button('Проверить обновления')!.disabled).toBe(true);
    fireEvent.click(button('Позже')!);
    expect(popover()).toBeNull();
    // With no channel configured the back end says so, with the configuration's error if any.
    await poll(status({ enabled: false, phase: 'disabled', error: 'Некорректный ключ обновлений' }));
    fireEvent.click(entry());
    expect(lines()).toEqual([
      'Обновления пока недоступны. Работа VPN не ограничена.',
      'Некорректный ключ обновлений',
    ]);
    expect(button('Проверить обновления')!.disabled).toBe(true);
    expect(reports).toEqual([false]);
  });

  it('drops a poll that crosses the start or the end of a check', async () => {
    mount();
    await poll(status());
    fireEvent.click(entry());
    await advance(1000);
    const beforeCheck = bridge.only('update_status');
    fireEvent.click(button('Проверить обновления')!);
    expect(bridge.sent('check_update')).toHaveLength(1);
    expect(button('Проверить обновления')!.disabled).toBe(true);
    await settle(() => beforeCheck.resolve(status({ phase: 'current' })));
    expect(lines()).toEqual([]);
    // A poll sent and answered while the check runs shows its progress.
    await advance(1000);
    await poll(status({ phase: 'checking' }));
    expect(lines()).toEqual(['Проверяем обновления…']);
    await advance(1000);
    const duringCheck = bridge.only('update_status');
    await settle(() => bridge.only('check_update').resolve(AVAILABLE));
    await settle(() => duringCheck.resolve(status({ phase: 'checking' })));
    expect(entry().textContent).toBe('Доступна версия 0.3.0');
    expect(entry().querySelector('.update-dot')!.getAttribute('aria-label')).toBe('Есть обновление');
    expect(popover()!.querySelector('h3')!.textContent).toBe('Tovrin VPN 0.3.0');
    expect(lines()).toEqual(['Быстрее подключение.']);
    expect(actions()).toEqual(['Обновить приложение', 'Проверить обновления', 'Позже']);
  });

  it('checks 5 s after start and then every 6 hours, dropping a firing while a check runs', async () => {
    bridge.answer('update_status', status());
    mount();
    await settle();
    fireEvent.click(entry());
    await advance(1000);
    fireEvent.click(button('Проверить обновления')!);
    await advance(3999);
    expect(bridge.sent('check_update')).toHaveLength(1);
    // The 5 s firing meets the user's check still running and is lost.
    await advance(1);
    expect(bridge.sent('check_update')).toHaveLength(1);
    await settle(() => bridge.only('check_update').resolve(status({ phase: 'current' })));
    await advance(21_600_000 - 5000 - 1);
    expect(bridge.sent('check_update')).toHaveLength(1);
    await advance(1);
    expect(bridge.sent('check_update')).toHaveLength(2);
    await settle(() => bridge.only('check_update').resolve(status({ phase: 'current' })));
    await advance(21_600_000);
    expect(bridge.sent('check_update')).toHaveLength(3);
  });

  it('shows the check that found nothing, and a refused command with its own text', async () => {
    mount();
    await poll(status());
    await advance(5000);
    await settle(() => bridge.only('check_update').resolve(status({ phase: 'current' })));
    fireEvent.click(entry());
    expect(lines()).toEqual(['У вас актуальная версия.']);
    fireEvent.click(button('Проверить обновления')!);
    await settle(() => bridge.only('check_update').reject('Обновление уже выполняется'));
    expect(popover()!.querySelector('.update-error')!.textContent).toBe(
      'Не удалось выполнить обновление. Попробуйте ещё раз.',
    );
    expect(lines()[0]).toBe('У вас актуальная версия.');
    expect(button('Проверить обновления')!.disabled).toBe(false);
  });

  it('opens by itself only for a version it has not shown', async () => {
    mount();
    await poll(AVAILABLE);
    expect(popover()).not.toBeNull();
    fireEvent.click(button('Позже')!);
    // Four polls, all before the first check at 5 s.
    for (const reply of [AVAILABLE, status(), READY]) {
      await advance(1000);
      await poll(reply);
      expect(popover()).toBeNull();
    }
    await advance(1000);
    await poll({ ...AVAILABLE, version: '0.3.1' });
    expect(popover()!.querySelector('h3')!.textContent).toBe('Tovrin VPN 0.3.1');
  });

  it('shows the notes as text, keeping markup and line breaks', async () => {
    const notes = '<img src=x onerror="window.pwned=1">\n<b>Новое</b> & <script>x()</script>';
    mount();
    await poll({ ...AVAILABLE, notes });
    const shown = popover()!.querySelector('.update-notes')!;
    expect(shown.textContent).toBe(notes);
    expect(shown.children).toHaveLength(0);
  });

  it('follows a download, cancels it and offers it again', async () => {
    mount();
    await poll(AVAILABLE);
    fireEvent.click(button('Обновить приложение')!);
    expect(bridge.sent('download_update')).toHaveLength(1);
    expect(button('Обновить приложение')!.disabled).toBe(true);
    fireEvent.click(button('Обновить приложение')!);
    expect(bridge.sent('download_update')).toHaveLength(1);
    await advance(1000);
    await poll({ ...AVAILABLE, phase: 'downloading', received: 5_242_880, total: 10_485_760 });
    expect(lines()).toEqual(['Быстрее подключение.', 'Загружаем: 5.0 МБ из 10.0 МБ']);
    const bar = popover()!.querySelector('progress')!;
    expect([bar.getAttribute('value'), bar.getAttribute('max')]).toEqual(['5242880', '10485760']);
    expect(bar.getAttribute('aria-label')).toBe('Загрузка обновления');
    expect(actions()).toEqual(['Отменить загрузку', 'Позже']);
    await advance(1000);
    await poll({ ...AVAILABLE, phase: 'downloading', received: 6_291_456, total: null });
    expect(lines()[1]).toBe('Загружаем: 6.0 МБ');
    const open = popover()!.querySelector('progress')!;
    expect([open.hasAttribute('value'), open.hasAttribute('max')]).toEqual([false, false]);

    fireEvent.click(button('Отменить загрузку')!);
    await settle(() => bridge.only('cancel_update').reject('boom'));
    expect(popover()!.querySelector('.update-error')!.textContent).toBe('Не удалось отменить загрузку');
    // A second cancel takes the first one's failure text away; its own outcome decides.
    fireEvent.click(button('Отменить загрузку')!);
    expect(popover()!.querySelector('.update-error')).toBeNull();
    // The cancel goes out while the download is still in flight.
    expect(bridge.pending('download_update')).toHaveLength(1);
    await settle(() => bridge.only('cancel_update').resolve({ ...AVAILABLE, phase: 'downloading' }));
    await settle(() => bridge.only('download_update').resolve({ ...AVAILABLE, received: 6_291_456 }));
    expect(popover()!.querySelector('.update-error')).toBeNull();
    expect(actions()).toEqual(['Обновить приложение', 'Проверить обновления', 'Позже']);
    expect(button('Обновить приложение')!.disabled).toBe(false);
  });

  it('keeps at most one status poll in flight, however slowly the back end answers', async () => {
    mount();
    expect(bridge.sent('update_status')).toHaveLength(1);
    // Ticks while the first poll is outstanding send nothing.
    await advance(4 * UPDATE_POLL_MS);
    expect(bridge.sent('update_status')).toHaveLength(1);
    // A failed poll frees the way as an answered one does, each for the next tick only.
    await settle(() => bridge.only('update_status').reject('boom'));
    expect(bridge.sent('update_status')).toHaveLength(1);
    await advance(UPDATE_POLL_MS);
    expect(bridge.sent('update_status')).toHaveLength(2);
    await advance(3 * UPDATE_POLL_MS);
    expect(bridge.sent('update_status')).toHaveLength(2);
    await poll(status());
    await advance(UPDATE_POLL_MS);
    expect(bridge.sent('update_status')).toHaveLength(3);
    expect(bridge.pending('update_status')).toHaveLength(1);
  });

  // When the download ends, "Установить обновление" takes the place of "Отменить загрузку": a press
  // meant for the cancel that lands a moment late does nothing.
  it.each([
    [0, false],
    [INSTALL_GUARD_MS - 1, false],
    [INSTALL_GUARD_MS, true],
  ])('a press %i ms after the download has ended opens the confirmation: %s', async (wait, opens) => {
    mount();
    await poll({ ...AVAILABLE, phase: 'downloading', received: 1_048_576, total: 2_097_152 });
    const cancel = button('Отменить загрузку')!;
    cancel.focus();
    await advance(UPDATE_POLL_MS);
    await poll(READY);
    const install = button('Установить обновление')!;
    // The focus that was on the cancel button is on the install button, which keeps it while it
    // takes no presses.
    expect(document.activeElement).toBe(install);
    expect(install.getAttribute('aria-disabled')).toBe('true');
    await advance(wait);
    expect(document.activeElement).toBe(install);
    expect(install.getAttribute('aria-disabled')).toBe(opens ? null : 'true');
    expect(install.disabled).toBe(false);
    fireEvent.click(install);
    expect(popover()!.querySelector('.update-confirm') !== null).toBe(opens);
    expect(bridge.sent('cancel_update')).toHaveLength(0);
    expect(bridge.sent('install_update')).toHaveLength(0);
  });

  // The guard ends 600 ms after the install button last took another button's place, whatever
  // phases come between: here the download ends, the phase leaves "ready" at once and comes back
  // within the guard's time, through a command's answer.
  interface GuardCase {
    name: string;
    between: UpdateStatus;
    // The command whose answer brings "ready" back, and the button that sends it.
    again: 'download_update' | 'check_update';
    againButton: string;
    // How long after that return presses are still ignored.
    guardedFor: number;
  }
  const GUARD_CASES: GuardCase[] = [
    // Back from "available": the install button takes the download button's place again.
    { name: 'available', between: AVAILABLE, again: 'download_update', againButton: 'Обновить приложение', guardedFor: INSTALL_GUARD_MS },
    // Back from "current": nothing stood for the install step, so nothing is guarded.
    { name: 'current', between: status({ phase: 'current' }), again: 'check_update', againButton: 'Проверить обновления', guardedFor: 0 },
  ];
  it.each(GUARD_CASES)('ready → $name → ready within the guard: the guard ends in time', async (c) => {
    mount();
    await poll(AVAILABLE);
    fireEvent.click(button('Обновить приложение')!);
    await advance(UPDATE_POLL_MS);
    await poll({ ...AVAILABLE, phase: 'downloading', received: 1_048_576, total: 2_097_152 });
    await advance(UPDATE_POLL_MS);
    // The last poll before the phase leaves "ready" answers late, just before the next one goes out.
    await advance(UPDATE_POLL_MS - 1);
    await poll(READY);
    expect(unavailable(button('Установить обновление')!)).toBe(true);
    await advance(1);
    // The download's own answer takes the phase away from "ready" at once, and a command brings it back.
    await settle(() => bridge.only('download_update').resolve(c.between));
    expect(button('Установить обновление')).toBeNull();
    fireEvent.click(button(c.againButton)!);
    await settle(() => bridge.only(c.again).resolve(READY));
    const install = button('Установить обновление')!;
    if (c.guardedFor > 0) {
      await advance(c.guardedFor - 1);
      expect(unavailable(install)).toBe(true);
      fireEvent.click(install);
      expect(popover()!.querySelector('.update-confirm')).toBeNull();
      await advance(1);
    }
    // Nothing of the guard stays: not the look, not the ignored presses.
    expect(unavailable(install)).toBe(false);
    await advance(10 * INSTALL_GUARD_MS);
    expect(unavailable(install)).toBe(false);
    fireEvent.click(install);
    expect(popover()!.querySelector('.update-confirm')).not.toBeNull();
  });

  it('confirms an install, sends it once and ignores other statuses meanwhile', async () => {
    mount();
    await poll(READY);
    expect(lines()).toEqual([
      'Быстрее подключение.',
      'Пакет скачан, подпись проверена. Настройки и подписка сохранятся.',
    ]);
    fireEvent.click(button('Установить обновление')!);
    expect(bridge.sent('install_update')).toHaveLength(0);
    expect(popover()!.querySelector('.update-confirm p')!.textContent).toBe(
      'VPN будет отключён, а Tovrin VPN перезапустится. Продолжить?',
    );
    fireEvent.click(button('Отмена')!);
    expect(actions()).toEqual(['Установить обновление', 'Позже']);
    fireEvent.click(button('Установить обновление')!);
    const go = button('Установить и перезапустить')!;
    fireEvent.click(go);
    fireEvent.click(go);
    expect(bridge.sent('install_update')).toHaveLength(1);
    expect(reports.at(-1)).toBe(true);
    expect(lines()).toEqual(['Быстрее подключение.', 'Завершаем VPN и устанавливаем обновление…']);
    expect(actions()).toEqual([]);
    // A poll that still says "ready" does not undo the install on the page.
    await advance(1000);
    await poll(READY);
    expect(lines()[1]).toBe('Завершаем VPN и устанавливаем обновление…');
    // Nor does a check timer start anything.
    await advance(5000);
    expect(bridge.sent('check_update')).toHaveLength(0);
    // The entry button still opens and closes the popover.
    fireEvent.click(entry());
    expect(popover()).toBeNull();
    fireEvent.click(entry());
    expect(popover()).not.toBeNull();
  });

  it.each<[string, 'resolve' | 'reject', string]>([
    ['the re-read status carries the back end text', 'resolve', 'Не удалось завершить установку'],
    ['the status cannot be re-read', 'reject', 'Установка не завершена. Проверьте, что VPN отключён, и повторите.'],
  ])('a refused install: %s', async (_case, reread, shown) => {
    mount();
    await poll(READY);
    fireEvent.click(button('Установить обновление')!);
    fireEvent.click(button('Установить и перезапустить')!);
    expect(reports.at(-1)).toBe(true);
    await settle(() => bridge.only('install_update').reject('Обновление уже выполняется'));
    const again = bridge.only('update_status');
    await settle(() => {
      if (reread === 'resolve') again.resolve({ ...READY, error: 'Не удалось завершить установку' });
      else again.reject('boom');
    });
    expect(popover()!.querySelector('.update-error')!.textContent).toBe(shown);
    expect(lines()[1]).toBe('Пакет скачан, подпись проверена. Настройки и подписка сохранятся.');
    expect(actions()).toEqual(['Установить обновление', 'Позже']);
    expect(reports.at(-1)).toBe(false);
  });

  it('stops polling and applies nothing once removed', async () => {
    const widget = mount();
    const first = bridge.only('update_status');
    widget.unmount();
    await settle(() => first.resolve(AVAILABLE));
    await advance(21_600_000);
    expect(bridge.calls.map((c) => c.command)).toEqual(['update_status']);
  });
});

describe('install on the page', () => {
  it('makes the workspace inert while the back end reports an install', async () => {
    vi.useRealTimers();
    bridge.answer('list_running_apps', []);
    render(<PageRoot />);
    await poll(status({ phase: 'installing' }));
    const workspace = document.querySelector('.workspace')!;
    expect(workspace.hasAttribute('inert')).toBe(true);
    // The navigation stays usable.
    fireEvent.click(screen.getByRole('button', { name: /Подписка/ }));
    expect(document.querySelector('.subscription-panel')).not.toBeNull();
    await settle(() => bridge.only('get_subscription').resolve({ configured: false, skippedServers: 0, servers: [], selectedServerId: null }));
    await settle(() => bridge.only('vpn_status').resolve({ connected: false, message: 'Не подключено' }));
    expect(document.querySelector<HTMLButtonElement>('.subscription-panel .button.primary')!.disabled).toBe(true);
  });
});
