import { describe, expect, it } from 'vitest';
import {
  connectDisabled,
  connectLabel,
  degraded,
  sessionClock,
  type ConnectInputs,
} from '../src/logic/connection';
import { formatProcessCount } from '../src/logic/format';
import { detectOnWindows } from '../src/logic/platform';
import { parseServerName, visibleServers } from '../src/logic/servers';
import type { ServerSummary } from '../src/types';

// Builds a name from regional-indicator letters: flag('de') is the German flag pair.
function flag(letters: string): string {
  return Array.from(letters.toUpperCase(), (c) =>
    String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65),
  ).join('');
}

describe('parseServerName', () => {
  it.each([
    ['flag, space', `${flag('de')} Frankfurt`, 'de', 'Frankfurt'],
    ['flag, em dash', `${flag('de')} — Frankfurt`, 'de', 'Frankfurt'],
    ['flag, bar', `${flag('de')}|Frankfurt`, 'de', 'Frankfurt'],
    ['flag, mixed separators', `${flag('nl')} -–•· Amsterdam `, 'nl', 'Amsterdam'],
    ['flag only', flag('us'), 'us', 'US'],
    ['flag only, separators after it', `${flag('us')} — `, 'us', 'US'],
    ['three indicators', `${flag('usa')} East`, 'us', `${flag('a')} East`],
    ['unknown pair keeps its code', `${flag('qq')} Nowhere`, 'qq', 'Nowhere'],
    ['edge white space and BOM', `\ufeff\u00a0\u2028${flag('fi')} Helsinki\u3000\u0085`, 'fi', 'Helsinki'],
    ['no flag', '  Plain server  ', null, 'Plain server'],
    ['one indicator is no flag', `${flag('d')} Solo`, null, `${flag('d')} Solo`],
    ['YouTube in mixed case', 'Fast YouTube node', 'al', 'Fast YouTube node'],
    ['YouTube in full-width letters', 'ＹｏｕＴｕｂｅ', 'al', 'ＹｏｕＴｕｂｅ'],
    ['flag with youtube keeps the flag', `${flag('se')} youtube`, 'se', 'youtube'],
    ['blank name', '   ', null, ''],
    ['text between flag letters is not a flag', `X${flag('de')}`, null, `X${flag('de')}`],
  ])('%s', (_case, name, countryCode, displayName) => {
    expect(parseServerName(name)).toEqual({ countryCode, displayName });
  });
});

describe('visibleServers', () => {
  const servers: ServerSummary[] = [
    { id: 'server-1', name: `${flag('de')} Берлин`, protocol: 'VLESS Reality' },
    { id: 'server-2', name: 'Amsterdam XHTTP', protocol: 'VLESS XHTTP' },
    { id: 'server-3', name: 'Tokyo', protocol: 'Hysteria2' },
    { id: 'server-4', name: 'New York', protocol: 'VLESS Reality' },
  ];
  const ids = (search: string, tab: string) => visibleServers(servers, search, tab).map((s) => s.id);

  it.each([
    ['empty search and all', '', 'Все', ['server-1', 'server-2', 'server-3', 'server-4']],
    ['Cyrillic capitals find small letters', 'БЕРЛ', 'Все', ['server-1']],
    ['Latin in another case', 'tOKyo', 'Все', ['server-3']],
    ['one space finds only names with a space', ' ', 'Все', ['server-1', 'server-2', 'server-4']],
    ['the search is not trimmed', ' Tokyo', 'Все', []],
    ['flag letters are not text', 'de', 'Все', []],
    ['Reality tab', '', 'Reality', ['server-1', 'server-4']],
    ['XHTTP tab', '', 'XHTTP', ['server-2']],
    ['Hysteria2 tab', '', 'Hysteria2', ['server-3']],
    ['search and tab together', 'york', 'Reality', ['server-4']],
    ['nothing passes', 'york', 'XHTTP', []],
  ])('%s', (_case, search, tab, expected) => {
    expect(ids(search, tab)).toEqual(expected);
  });
});

describe('formatProcessCount', () => {
  it.each([
    [0, '0 процессов'],
    [1, '1 процесс'],
    [3, '3 процесса'],
    [5, '5 процессов'],
    [11, '11 процессов'],
    [12, '12 процессов'],
    [14, '14 процессов'],
    [21, '21 процесс'],
    [22, '22 процесса'],
    [104, '104 процесса'],
    [111, '111 процессов'],
    [1001, '1001 процесс'],
  ])('%i', (n, text) => {
    expect(formatProcessCount(n)).toBe(text);
  });
});

describe('sessionClock', () => {
  const start = 1_700_000_000_000;
  it.each([
    ['not connected', null, start, '00:00:00'],
    ['just up', start, start, '00:00:00'],
    ['rounded down', start, start + 59_999, '00:00:59'],
    ['3725 s', start, start + 3_725_000, '01:02:05'],
    ['past a day is not wrapped', start, start + 25 * 3_600_000, '25:00:00'],
    ['100 hours', start, start + 100 * 3_600_000, '100:00:00'],
    ['clock behind the start', start, start - 1_500, '00:00:00'],
  ])('%s', (_case, since, now, text) => {
    expect(sessionClock(since, now)).toBe(text);
  });
});

describe('degraded', () => {
  it.each([
    [true, 'Подключено', false],
    [true, 'Проверка соединения…', true],
    [true, 'Связь нестабильна — VPN остаётся включён', true],
    [true, 'проверка соединения', false],
    [true, 'НЕСТАБИЛЬНА', false],
    [false, 'Связь нестабильна — VPN остаётся включён', false],
    [false, 'Проверка соединения…', false],
  ])('connected %s, %s', (connected, message, expected) => {
    expect(degraded({ connected, message })).toBe(expected);
  });
});

describe('connect button', () => {
  const idle: ConnectInputs = {
    connected: false,
    connectPending: false,
    subscriptionBusy: false,
    installing: false,
    nodeChecksRunning: false,
    serverSelected: true,
    routingMode: 'system',
    selectedPathCount: 0,
  };
  it.each<[string, Partial<ConnectInputs>, string, boolean]>([
    ['ready', {}, 'Подключить', false],
    ['start-up load', { subscriptionBusy: true }, 'Обновляю серверы…', true],
    ['busy and pending', { subscriptionBusy: true, connectPending: true }, 'Обновляю серверы…', true],
    ['pending', { connectPending: true }, 'Подождите…', true],
    ['pending while connected', { connectPending: true, connected: true }, 'Подождите…', true],
    ['connected', { connected: true }, 'Отключить', false],
    ['no server', { serverSelected: false }, 'Сначала добавьте подписку', true],
    // A tunnel that is up can always be stopped, even without a readable subscription.
    ['connected, no server', { connected: true, serverSelected: false }, 'Отключить', false],
    ['selected mode, no apps', { routingMode: 'selected' }, 'Выберите приложения', true],
    ['bypass mode, no apps', { routingMode: 'bypass' }, 'Выберите приложения', true],
    ['selected mode with apps', { routingMode: 'selected', selectedPathCount: 2 }, 'Подключить', false],
    ['connected, no apps', { connected: true, routingMode: 'bypass' }, 'Отключить', false],
    ['no server, no apps', { serverSelected: false, routingMode: 'selected' }, 'Сначала добавьте подписку', true],
    ['node check running', { nodeChecksRunning: true }, 'Подключить', true],
    ['installing', { installing: true, connected: true }, 'Отключить', true],
  ])('%s', (_case, change, label, disabled) => {
    const inputs = { ...idle, ...change };
    expect(connectLabel(inputs)).toBe(label);
    expect(connectDisabled(inputs)).toBe(disabled);
  });
});

describe('detectOnWindows', () => {
  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0', true],
    ['Mozilla/5.0 (X11; Linux x86_64; WINDOWS stand-in) AppleWebKit/605.1.15', true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15', false],
    ['', false],
  ])('%s', (userAgent, expected) => {
    expect(detectOnWindows(userAgent)).toBe(expected);
  });
});
