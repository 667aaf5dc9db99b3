import { PROTOCOL_ALL } from '../texts';
import type { ServerSummary, SubscriptionView } from '../types';

export interface ServerLabel {
  countryCode: string | null;
  displayName: string;
}

const REGIONAL_A = 0x1f1e6;
const REGIONAL_Z = 0x1f1ff;

// Unicode white space (JavaScript's set plus NEL), with the byte-order mark.
const EDGE_SPACE = /^[\s\u0085]+|[\s\u0085]+$/gu;
// What may stand between a flag and the name: white space, hyphen, en and em dash, bar, bullet, dot.
const LEADING_SEPARATORS = /^[\s\u0085\-\u2013\u2014|\u2022\u00b7]+/u;

function trimSpace(text: string): string {
  return text.replace(EDGE_SPACE, '');
}

function regionalLetter(codePoint: number | undefined): string | null {
  if (codePoint === undefined || codePoint < REGIONAL_A || codePoint > REGIONAL_Z) return null;
  return String.fromCharCode(0x61 + codePoint - REGIONAL_A);
}

// Reads a stored server name: a leading pair of regional-indicator symbols is its flag.
export function parseServerName(name: string): ServerLabel {
  const trimmed = trimSpace(name);
  const codePoints = Array.from(trimmed);
  const first = regionalLetter(codePoints[0]?.codePointAt(0));
  const second = regionalLetter(codePoints[1]?.codePointAt(0));
  if (first !== null && second !== null) {
    const countryCode = first + second;
    const rest = trimSpace(codePoints.slice(2).join('').replace(LEADING_SEPARATORS, ''));
    return { countryCode, displayName: rest === '' ? countryCode.toUpperCase() : rest };
  }
  const countryCode = trimmed.normalize('NFKC').toLowerCase().includes('youtube') ? 'al' : null;
  return { countryCode, displayName: trimmed };
}

export function selectedServerOf(subscription: SubscriptionView): ServerSummary | null {
  if (subscription.selectedServerId === null) return null;
  return subscription.servers.find((s) => s.id === subscription.selectedServerId) ?? null;
}

export function visibleServers(
  servers: readonly ServerSummary[],
  search: string,
  protocolFilter: string,
): ServerSummary[] {
  const needle = search.toLowerCase();
  return servers.filter(
    (server) =>
      server.name.toLowerCase().includes(needle) &&
      (protocolFilter === PROTOCOL_ALL || server.protocol.includes(protocolFilter)),
  );
}

export function protocolTagClass(protocol: string): string {
  if (protocol === 'Hysteria2') return 'protocol-tag hy2';
  if (protocol.includes('XHTTP')) return 'protocol-tag xhttp';
  return 'protocol-tag';
}
