import { fireEvent, render, screen } from '@testing-library/preact';
import { beforeEach, describe, expect, it } from 'vitest';
import { setBridge } from '../src/bridge';
import { PageRoot } from '../src/components/PageRoot';
import {
  appMark,
  loadSelectedPaths,
  otherAppsCount,
  pickerRows,
  readRoutingMode,
  reconcileSelection,
  selectedAppNames,
} from '../src/logic/routing';
import type { RunningApp } from '../src/types';
import { FakeBridge } from './support/fakeBridge';
import { DOWN, settle, startWith, TWO_SERVERS, UP } from './support/page';

const app = (name: string, path: string, processCount = 1): RunningApp => ({
  name,
  path,
  processCount,
});

// As the back end lists them: sorted by display name.
const RUNNING: RunningApp[] = [
  app('Discord', 'Discord.exe', 4),
  app('Google Chrome', 'chrome.exe', 12),
  app('Microsoft Edge', 'msedge.exe', 3),
  app('Mozilla Firefox', 'firefox.exe', 21),
  app('Notepad++', 'notepad++.exe'),
  app('Slack', 'Slack.exe', 2),
  app('Telegram', 'Telegram.exe'),
];

describe('stored selection', () => {
  const long = 'a'.repeat(256);
  it.each<[string, string | null, string[]]>([
    ['missing key', null, ['chrome.exe']],
    ['empty array', '[]', ['chrome.exe']],
    ['not JSON', '[chrome.exe', ['chrome.exe']],
    ['a number', '[1]', ['chrome.exe']],
    ['an object', '{"0":"slack.exe"}', ['chrome.exe']],
    ['a string', '"slack.exe"', ['chrome.exe']],
    ['one element not a string', '["slack.exe",null]', ['chrome.exe']],
    [
      'folders, drives, quotes and other endings are dropped one by one',
      '["C:\\\\Apps\\\\a.exe","dir/b.exe","c:d.exe","q\\"e.exe","notes.txt","a\\nb.exe","slack.EXE","Telegram.exe"]',
      ['slack.EXE', 'Telegram.exe'],
    ],
    ['only unusable elements', '["notes.txt","/bin/sh"]', ['chrome.exe']],
    ['a name needs a character before .exe', '[".exe"," .exe"]', [' .exe']],
    ['repeats keep the first place', '["b.exe","a.exe","b.exe"]', ['b.exe', 'a.exe']],
    ['256 characters before .exe, and 257', `["${long}.exe","${long}x.exe"]`, [`${long}.exe`]],
  ])('%s', (_case, stored, expected) => {
    expect(loadSelectedPaths(stored, true)).toEqual(expected);
  });

  it('keeps every string on other platforms', () => {
    expect(loadSelectedPaths('["/Applications/Slack.app","process-path://codex"]', false)).toEqual([
      '/Applications/Slack.app',
      'process-path://codex',
    ]);
    expect(loadSelectedPaths(null, false)).toEqual(['/Applications/Google Chrome.app']);
  });

  it.each([
    ['selected', 'selected'],
    ['bypass', 'bypass'],
    ['system', 'system'],
    ['Selected', 'system'],
    ['BYPASS', 'system'],
    ['', 'system'],
    [null, 'system'],
  ])('mode %j reads as %s', (stored, mode) => {
    expect(readRoutingMode(stored)).toBe(mode);
  });
});

describe('reconciliation with the running applications', () => {
  it.each<[string, string[], RunningApp[], string[]]>([
    ['kept apps take their own spelling while not running', ['TELEGRAM.exe', 'Obs64.EXE'], [], ['Telegram.exe', 'obs64.exe']],
    ['a running app takes the spelling of the list', ['SLACK.exe'], RUNNING, ['Slack.exe']],
    ['an app that is neither kept nor running leaves', ['slack.exe', 'zoom.exe'], RUNNING, ['Slack.exe']],
    ['when every member leaves, the default is chosen', ['zoom.exe'], RUNNING, ['chrome.exe']],
    ['two spellings of one app become one member', ['Chrome.exe', 'chrome.exe', 'slack.exe'], RUNNING, ['chrome.exe', 'Slack.exe']],
    ['the later of two list entries wins', ['app.exe'], [app('A', 'App.exe'), app('B', 'APP.exe')], ['APP.exe']],
  ])('%s', (_case, selected, running, expected) => {
    expect(reconcileSelection(selected, running, true)).toEqual(expected);
  });

  it('leaves the selection alone on other platforms', () => {
    expect(reconcileSelection(['/Applications/Zoom.app'], [], false)).toEqual(['/Applications/Zoom.app']);
  });
});

describe('chips', () => {
  it.each<[string, string[], RunningApp[], string[]]>([
    ['names from the list, case exact', ['chrome.exe', 'Slack.exe', 'firefox.EXE'], RUNNING, ['Google Chrome', 'Slack', 'firefox']],
    ['not running: the file name without .exe', ['msedge.exe', 'chrome.exe'], [], ['msedge', 'chrome']],
    ['the codex process path', ['process-path://codex'], [], ['Codex CLI']],
    ['the last segment of a path', ['/Applications/Zoom.app', 'C:\\Tools\\Far.EXE'], [], ['Zoom', 'Far']],
  ])('%s', (_case, selected, running, expected) => {
    expect(selectedAppNames(selected, running)).toEqual(expected);
  });
});

describe('picker rows', () => {
  const names = (rows: RunningApp[]) => rows.map((row) => row.name);
  it.each<[string, string[], boolean, string, string[]]>([
    ['popular view', [], false, '', ['Discord', 'Google Chrome', 'Microsoft Edge', 'Mozilla Firefox', 'Telegram']],
    ['a selected app joins the popular view in list order', ['Slack.exe'], false, '', ['Discord', 'Google Chrome', 'Microsoft Edge', 'Mozilla Firefox', 'Slack', 'Telegram']],
    ['selection compares exactly', ['slack.exe'], false, '', ['Discord', 'Google Chrome', 'Microsoft Edge', 'Mozilla Firefox', 'Telegram']],
    ['full view', [], true, '', names(RUNNING)],
    ['search by name in any case', [], false, 'FIREfox', ['Mozilla Firefox']],
    ['paths are not searched', [], false, 'msedge.exe', []],
    ['the search is not trimmed', [], true, 'slack ', []],
    ['search in the full view', [], true, 'no', ['Notepad++']],
  ])('%s', (_case, selected, showAll, search, expected) => {
    expect(names(pickerRows(RUNNING, selected, showAll, search, true))).toEqual(expected);
  });

  it('lists everything on other platforms', () => {
    expect(pickerRows(RUNNING, [], false, '', false)).toEqual(RUNNING);
  });

  it('counts the other processes over the whole list', () => {
    expect(otherAppsCount(RUNNING, true)).toBe(2);
    expect(otherAppsCount(RUNNING, false)).toBe(0);
  });

  it.each<[RunningApp, boolean, ReturnType<typeof appMark>]>([
    [app('Google Chrome', 'chrome.exe'), true, { kind: 'chrome' }],
    [app('Browser', 'chrome_proxy.exe'), true, { kind: 'chrome' }],
    [app('Chromium', 'chromium.exe'), true, { kind: 'letters', letters: 'C' }],
    [app('Browser', '/Applications/Google Chrome.app'), false, { kind: 'chrome' }],
    [app('Telegram', 'Telegram.exe'), true, { kind: 'telegram' }],
    [app('Chat', 'discord.exe'), true, { kind: 'discord' }],
    [app('Codex', 'codex.exe'), true, { kind: 'letters', letters: 'CX' }],
    [app('Agent', 'process-path://codex'), false, { kind: 'letters', letters: 'CX' }],
    [app('Mozilla Firefox', 'firefox.exe'), true, { kind: 'letters', letters: 'MF' }],
    [app('OBS  Studio Pro', 'obs64.exe'), true, { kind: 'letters', letters: 'OS' }],
    [app('python', 'python.exe'), true, { kind: 'letters', letters: 'P' }],
    [app('émule', 'emule.exe'), true, { kind: 'letters', letters: 'É' }],
  ])('mark of %j', (entry, onWindows, mark) => {
    expect(appMark(entry, onWindows)).toEqual(mark);
  });
});

describe('routing panel and picker', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge();
    setBridge(bridge);
  });

  const connectButton = () => document.querySelector<HTMLButtonElement>('.connect-button')!;
  const stored = () => [
    localStorage.getItem('tovrin.routingMode'),
    localStorage.getItem('quelmora.selectedApplicationPaths'),
  ];
  const openRouting = () => fireEvent.click(screen.getByRole('button', { name: /Маршрутизация/ }));
  const chips = () => Array.from(document.querySelectorAll('.app-chip'), (chip) => chip.textContent);
  const rowNames = () =>
    Array.from(document.querySelectorAll('.app-row strong'), (name) => name.textContent);
  const row = (name: string) =>
    screen.getByText(name, { selector: '.app-row strong' }).closest('button')!;

  async function answerApps(apps: RunningApp[] = RUNNING) {
    await settle(() => bridge.only('list_running_apps').resolve(apps));
  }

  it.each([
    ['system', 'Весь компьютер'],
    ['selected', 'Выбранные через VPN'],
    ['bypass', 'Выбранные напрямую'],
  ] as const)('connects in mode %s with the reconciled selection', async (mode, label) => {
    localStorage.setItem('quelmora.selectedApplicationPaths', '["telegram.exe","SLACK.exe","zoom.exe"]');
    await startWith(bridge, TWO_SERVERS);
    await answerApps();
    openRouting();
    fireEvent.click(screen.getByRole('button', { name: new RegExp(`^${label}`) }));
    expect(stored()).toEqual([mode, '["Telegram.exe","Slack.exe"]']);
    expect(document.querySelector('.workspace-footer span')!.textContent).toBe(label);
    fireEvent.click(connectButton());
    expect(bridge.only('start_vpn').args).toEqual({
      mode,
      selectedPaths: ['Telegram.exe', 'Slack.exe'],
    });
  });

  it('stores every change at once and reads it back on the next start', async () => {
    const page = await startWith(bridge, TWO_SERVERS);
    expect(stored()).toEqual(['system', '["chrome.exe"]']);
    await answerApps();
    openRouting();
    expect(document.querySelector('.routing-summary strong')!.textContent).toBe(
      'Один маршрут для всего компьютера',
    );
    fireEvent.click(screen.getByRole('button', { name: /^Выбранные напрямую/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать приложения' }));
    expect(document.querySelector('.process-picker .eyebrow')!.textContent).toBe('ПРЯМОЕ ПОДКЛЮЧЕНИЕ');
    expect(document.activeElement).toBe(screen.getByLabelText('Поиск приложений'));
    fireEvent.click(row('Telegram'));
    fireEvent.click(row('Google Chrome'));
    expect(stored()).toEqual(['bypass', '["Telegram.exe"]']);
    expect(row('Telegram').getAttribute('aria-pressed')).toBe('true');
    expect(row('Telegram').querySelector('.switch')!.className).toBe('switch on');
    expect(row('Google Chrome').querySelector('.switch')!.className).toBe('switch');
    // Unselecting the last application leaves nothing selected; connect then asks for one.
    fireEvent.click(row('Telegram'));
    expect(stored()[1]).toBe('[]');
    expect(document.querySelector('.picker-footer span')!.textContent).toBe('Выбрано: 0');
    expect(connectButton().textContent).toBe('Выберите приложения');
    expect(connectButton().disabled).toBe(true);
    fireEvent.click(row('Discord'));
    fireEvent.click(row('Mozilla Firefox'));
    fireEvent.click(screen.getByRole('button', { name: 'Готово' }));
    expect(chips()).toEqual(['Discord', 'Mozilla Firefox']);
    expect(document.querySelector('.app-selection h3')!.textContent).toBe('Напрямую 2');
    page.unmount();

    setBridge((bridge = new FakeBridge()));
    await startWith(bridge, TWO_SERVERS);
    openRouting();
    expect(screen.getByRole('button', { name: /^Выбранные напрямую/ }).getAttribute('aria-pressed')).toBe('true');
    // Before the list arrives the chips fall back to file names.
    expect(chips()).toEqual(['Discord', 'firefox']);
    await answerApps([app('Discord', 'Discord.exe')]);
    expect(chips()).toEqual(['Discord', 'firefox']);
    expect(stored()).toEqual(['bypass', '["Discord.exe","firefox.exe"]']);
  });

  it('replaces damaged stored values at once', async () => {
    localStorage.setItem('tovrin.routingMode', 'Selected');
    localStorage.setItem('quelmora.selectedApplicationPaths', '{"apps":["slack.exe"]}');
    render(<PageRoot />);
    expect(stored()).toEqual(['system', '["chrome.exe"]']);
  });

  it('searches, switches views and keeps them when the picker reopens', async () => {
    localStorage.setItem('tovrin.routingMode', 'selected');
    await startWith(bridge, TWO_SERVERS);
    openRouting();
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать приложения' }));
    expect(document.querySelector('.app-list')!.textContent).toBe('Загружаем приложения…');
    expect(document.querySelector('.other-processes-button')).toBeNull();
    await answerApps();
    expect(rowNames()).toEqual(['Discord', 'Google Chrome', 'Microsoft Edge', 'Mozilla Firefox', 'Telegram']);
    expect(row('Mozilla Firefox').querySelector('small')!.textContent).toBe('21 процесс');
    const other = () => document.querySelector<HTMLButtonElement>('.other-processes-button')!;
    fireEvent.input(screen.getByLabelText('Поиск приложений'), { target: { value: 'MOZ' } });
    expect(rowNames()).toEqual(['Mozilla Firefox']);
    expect(other().textContent).toBe('Другие процессы (2)');
    fireEvent.input(screen.getByLabelText('Поиск приложений'), { target: { value: 'sl' } });
    expect(document.querySelector('.app-list .empty-state')!.textContent).toBe(
      'Подходящих запущенных приложений нет.',
    );
    fireEvent.click(other());
    expect(rowNames()).toEqual(['Slack']);
    expect(other().textContent).toBe('Показать популярные');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(document.querySelector('.process-picker')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать приложения' }));
    expect(screen.getByLabelText<HTMLInputElement>('Поиск приложений').value).toBe('sl');
    expect(rowNames()).toEqual(['Slack']);
    // A press inside the dialog does not close it; one on the backdrop does.
    fireEvent.mouseDown(document.querySelector('.process-picker')!);
    expect(document.querySelector('.process-picker')).not.toBeNull();
    fireEvent.mouseDown(document.querySelector('.picker-backdrop')!);
    expect(document.querySelector('.process-picker')).toBeNull();
  });

  it('keeps the fallback list and the selection when the list cannot be read', async () => {
    localStorage.setItem('tovrin.routingMode', 'selected');
    localStorage.setItem('quelmora.selectedApplicationPaths', '["zoom.exe"]');
    await startWith(bridge, TWO_SERVERS);
    await settle(() => bridge.only('list_running_apps').reject('Не удалось прочитать список процессов: нет доступа'));
    openRouting();
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать приложения' }));
    expect(rowNames()).toEqual(['Google Chrome']);
    expect(document.querySelector('.other-processes-button')!.textContent).toBe('Другие процессы (0)');
    expect(document.querySelector('.process-picker .notice.error')!.textContent).toBe(
      'Список доступен в нативном окне приложения',
    );
    expect(chips()).toEqual(['zoom']);
    expect(stored()[1]).toBe('["zoom.exe"]');
    // The reload button asks again and reconciles the answer.
    fireEvent.click(screen.getByRole('button', { name: '↻' }));
    expect(document.querySelector('.process-picker .notice.error')).toBeNull();
    await answerApps();
    expect(stored()[1]).toBe('["chrome.exe"]');
  });

  it('changes nothing while the tunnel is up', async () => {
    localStorage.setItem('tovrin.routingMode', 'selected');
    await startWith(bridge, TWO_SERVERS);
    await answerApps();
    openRouting();
    fireEvent.click(screen.getByRole('button', { name: 'Выбрать приложения' }));
    // The picker stays open when the lock begins, but its rows change nothing.
    fireEvent.click(connectButton());
    expect(connectButton().textContent).toBe('Подождите…');
    fireEvent.click(row('Telegram'));
    await settle(() => bridge.only('start_vpn').resolve(UP));
    fireEvent.click(row('Discord'));
    expect(stored()[1]).toBe('["chrome.exe"]');
    fireEvent.click(screen.getByRole('button', { name: 'Готово' }));
    const options = Array.from(document.querySelectorAll<HTMLButtonElement>('.routing-option'));
    expect(options.map((o) => o.disabled)).toEqual([true, true, true]);
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Выбрать приложения' }).disabled).toBe(true);
    expect(document.querySelector('.routing-panel > .muted-note')!.textContent).toBe(
      'Правила можно изменить после отключения VPN.',
    );
    await settle(() => {
      fireEvent.click(connectButton());
      bridge.only('stop_vpn').resolve(DOWN);
    });
    expect(document.querySelector('.routing-panel > .muted-note')).toBeNull();
  });
});
