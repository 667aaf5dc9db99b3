import * as T from '../texts';
import type { UpdateStatus } from '../types';

export const UPDATE_POLL_MS = 1000;
export const FIRST_CHECK_MS = 5000;
export const CHECK_EVERY_MS = 21_600_000;
// How long "Установить обновление" ignores presses after it has taken the place of "Отменить
// загрузку", so that a press aimed at the cancel a moment too late does not start the install.
export const INSTALL_GUARD_MS = 600;

export const INITIAL_UPDATE_STATUS: UpdateStatus = {
  enabled: false,
  phase: 'idle',
  version: null,
  notes: null,
  received: 0,
  total: null,
  error: null,
};

// A version or notes text counts only when it holds something.
export function isSet(text: string | null): text is string {
  return text !== null && text !== '';
}

// Bytes as megabytes with one decimal: 5242880 -> "5.0".
export function megabytes(bytes: number): string {
  return (bytes / 1_048_576).toFixed(1);
}

// A size of null or 0 is unknown.
export function knownTotal(status: UpdateStatus): number | null {
  return status.total !== null && status.total > 0 ? status.total : null;
}

export function progressLine(status: UpdateStatus): string {
  const total = knownTotal(status);
  let line = T.UPDATE_DOWNLOADING_PREFIX + megabytes(status.received) + T.UPDATE_SIZE_UNIT;
  if (total !== null) line += T.UPDATE_SIZE_OF + megabytes(total) + T.UPDATE_SIZE_UNIT;
  return line;
}
