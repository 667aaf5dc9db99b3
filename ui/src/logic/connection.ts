import * as T from '../texts';
import type { VpnStatus } from '../types';

// True while the tunnel is up but the back end reports failed connectivity checks.
export function degraded(status: VpnStatus): boolean {
  return status.connected && T.DEGRADED_WORDS.some((word) => status.message.includes(word));
}

export interface LockInputs {
  connected: boolean;
  connectPending: boolean;
  subscriptionBusy: boolean;
  installing: boolean;
  nodeChecksRunning: boolean;
}

// While this holds, the areas of the page that change the subscription, the server or the rules
// are disabled.
export function controlsLocked(s: LockInputs): boolean {
  return s.connected || s.connectPending || s.subscriptionBusy || s.installing || s.nodeChecksRunning;
}

export function modeLabel(mode: string): string {
  if (mode === 'system') return T.MODE_LABELS.system;
  if (mode === 'selected') return T.MODE_LABELS.selected;
  return T.MODE_LABELS.bypass;
}

export interface ConnectInputs extends LockInputs {
  serverSelected: boolean;
  routingMode: string;
  selectedPathCount: number;
}

function needsApplications(s: ConnectInputs): boolean {
  return s.routingMode !== 'system' && s.selectedPathCount === 0;
}

export function connectLabel(s: ConnectInputs): string {
  if (s.subscriptionBusy) return T.CONNECT_BUSY_SUBSCRIPTION;
  if (s.connectPending) return T.CONNECT_PENDING;
  if (s.connected) return T.CONNECT_DISCONNECT;
  if (s.serverSelected && needsApplications(s)) return T.CONNECT_CHOOSE_APPS;
  if (s.serverSelected) return T.CONNECT_CONNECT;
  return T.CONNECT_NO_SUBSCRIPTION;
}

// While the tunnel is up the button only disconnects, which needs no server and no applications:
// it stays usable even when the subscription could not be read, so a running tunnel can always be
// stopped from the page.
export function connectDisabled(s: ConnectInputs): boolean {
  if (s.nodeChecksRunning || s.installing || s.connectPending || s.subscriptionBusy) return true;
  if (s.connected) return false;
  return !s.serverSelected || needsApplications(s);
}

function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

// Time since the tunnel came up, as hh:mm:ss; hours are neither wrapped nor cut.
export function sessionClock(connectedSince: number | null, now: number): string {
  let seconds = 0;
  if (connectedSince !== null) seconds = Math.max(0, Math.floor((now - connectedSince) / 1000));
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor(seconds / 60) % 60;
  return `${twoDigits(hours)}:${twoDigits(minutes)}:${twoDigits(seconds % 60)}`;
}

export type PillState = 'connected' | 'degraded' | null;

export interface PillInputs {
  status: VpnStatus;
  statusError: string;
  connectPending: boolean;
}

export function pillText(s: PillInputs): string {
  if (s.statusError !== '') return T.PILL_UNKNOWN;
  if (s.connectPending) return T.PILL_PENDING;
  if (s.status.connected && degraded(s.status)) return T.PILL_DEGRADED;
  if (s.status.connected) return T.PILL_CONNECTED;
  return T.PILL_DISCONNECTED;
}

// The pill's state class follows the last applied status alone.
export function pillState(status: VpnStatus): PillState {
  if (!status.connected) return null;
  return degraded(status) ? 'degraded' : 'connected';
}

export function connectionCaption(status: VpnStatus): string {
  if (status.connected && degraded(status)) return T.CAPTION_DEGRADED;
  if (status.connected) return T.CAPTION_CONNECTED;
  return T.CAPTION_DISCONNECTED;
}
