// The routing settings and the application picker's rules: the stored mode and selection, their
// reconciliation with the running applications, and what the picker and the chips show.
import * as T from '../texts';
import type { RoutingMode, RunningApp } from '../types';

export const ROUTING_MODE_KEY = 'tovrin.routingMode';
export const SELECTED_PATHS_KEY = 'quelmora.selectedApplicationPaths';

// The applications that the picker lists while it does not show all of them.
export const POPULAR_APPS = [
  'chrome.exe',
  'msedge.exe',
  'firefox.exe',
  'Telegram.exe',
  'Discord.exe',
] as const;
// The applications that stay selected while they are not running, in their canonical letter case.
export const KEPT_APPS = [
  'chrome.exe',
  'msedge.exe',
  'firefox.exe',
  'Telegram.exe',
  'Discord.exe',
  'obs64.exe',
  'codex.exe',
  'powershell.exe',
] as const;
// A process path that only other platforms list.
export const CODEX_PROCESS_PATH = 'process-path://codex';
export const PROCESS_FILE_PREFIX = 'process-file://';

export function defaultAppPath(onWindows: boolean): string {
  return onWindows ? 'chrome.exe' : '/Applications/Google Chrome.app';
}

export function fallbackApps(onWindows: boolean): RunningApp[] {
  return [{ name: T.CHROME_NAME, path: defaultAppPath(onWindows), processCount: 1 }];
}

export function readRoutingMode(stored: string | null): RoutingMode {
  return stored === 'selected' || stored === 'bypass' ? stored : 'system';
}

// A bare executable file name: no folder, drive or quote, ending in ".exe".
const STORED_APP_NAME = /^[^\\/:"\r\n]{1,256}\.exe$/i;

// The selection stored under SELECTED_PATHS_KEY (null when the key is missing), in its order
// without repeats. Anything unreadable, or nothing usable, gives the default application alone.
export function loadSelectedPaths(stored: string | null, onWindows: boolean): string[] {
  const fallback = [defaultAppPath(onWindows)];
  let value: unknown;
  try {
    value = JSON.parse(stored ?? '[]');
  } catch {
    return fallback;
  }
  if (!Array.isArray(value) || !value.every((item) => typeof item === 'string')) return fallback;
  const kept = (value as string[]).filter((item) => !onWindows || STORED_APP_NAME.test(item));
  const unique = [...new Set(kept)];
  return unique.length > 0 ? unique : fallback;
}

// The selection after a fresh list of running applications: kept applications take their
// canonical spelling, running ones the spelling of the list, the others leave.
export function reconcileSelection(
  selected: readonly string[],
  running: readonly RunningApp[],
  onWindows: boolean,
): string[] {
  if (!onWindows) return [...selected];
  const byLowerPath = new Map<string, string>();
  for (const app of running) byLowerPath.set(app.path.toLowerCase(), app.path);
  const next = new Set<string>();
  for (const member of selected) {
    const lower = member.toLowerCase();
    const kept = KEPT_APPS.find((app) => app.toLowerCase() === lower);
    if (kept !== undefined) next.add(kept);
    else if (byLowerPath.has(lower)) next.add(byLowerPath.get(lower)!);
  }
  return next.size > 0 ? [...next] : [defaultAppPath(onWindows)];
}

// Adds a path at the end of the selection, or takes it out when it is a member.
export function toggleMember(selected: readonly string[], path: string): string[] {
  return selected.includes(path) ? selected.filter((p) => p !== path) : [...selected, path];
}

function fileNameOf(path: string): string {
  const last = path.split(/[/\\]/).pop() ?? '';
  return last.replace(/\.(exe|app)$/i, '');
}

// The text of each selected application's chip, in selection order.
export function selectedAppNames(
  selected: readonly string[],
  running: readonly RunningApp[],
): string[] {
  return selected.map((member) => {
    const app = running.find((entry) => entry.path === member);
    if (app !== undefined) return app.name;
    if (member === CODEX_PROCESS_PATH) return T.CODEX_CHIP_NAME;
    return fileNameOf(member);
  });
}

function isPopular(path: string): boolean {
  const lower = path.toLowerCase();
  return POPULAR_APPS.some((app) => app.toLowerCase() === lower);
}

// The rows of the picker, in the order of the running-applications list.
export function pickerRows(
  running: readonly RunningApp[],
  selected: readonly string[],
  showAll: boolean,
  search: string,
  onWindows: boolean,
): RunningApp[] {
  const base =
    showAll || !onWindows
      ? running
      : running.filter((app) => isPopular(app.path) || selected.includes(app.path));
  const needle = search.toLowerCase();
  return base.filter((app) => app.name.toLowerCase().includes(needle));
}

// How many running applications only the full view lists, whatever the search and selection.
export function otherAppsCount(running: readonly RunningApp[], onWindows: boolean): number {
  if (!onWindows) return 0;
  return running.filter((app) => !isPopular(app.path)).length;
}

export type AppMark =
  | { kind: 'chrome' }
  | { kind: 'telegram' }
  | { kind: 'discord' }
  | { kind: 'letters'; letters: string };

// The mark drawn before an application's name in the picker.
export function appMark(app: RunningApp, onWindows: boolean): AppMark {
  const key = `${app.name} ${app.path}`.toLowerCase();
  if (app.path === defaultAppPath(onWindows) || key.includes('chrome')) return { kind: 'chrome' };
  if (key.includes('telegram')) return { kind: 'telegram' };
  if (key.includes('discord')) return { kind: 'discord' };
  if (app.path === CODEX_PROCESS_PATH || key.includes('codex')) {
    return { kind: 'letters', letters: T.CODEX_MARK };
  }
  const initials = app.name
    .split(/\s+/)
    .filter((piece) => piece !== '')
    .slice(0, 2)
    .map((piece) => Array.from(piece)[0] ?? '')
    .join('');
  return { kind: 'letters', letters: initials.toUpperCase() };
}

// The caption under an application's name in the picker.
export function processCaption(app: RunningApp, onWindows: boolean, count: string): string {
  return !onWindows && app.path.startsWith(PROCESS_FILE_PREFIX) ? T.PROCESS_ROW_PREFIX + count : count;
}
