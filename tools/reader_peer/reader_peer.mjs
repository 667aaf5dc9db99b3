#!/usr/bin/env node
// The floor for the subscription reader's benchmark: the same reading in plain Node 20, with its
// built-in URL parser (`new URL` per link), the same field checks and the same outbound objects.
// scripts/bench reader runs it beside tovrin_bench_reader on the same body files and the same
// timing (warm-up, then the process CPU time of each read as one sample, the median sample).
//
//   node tools/reader_peer/reader_peer.mjs time FILE [SECONDS]   median milliseconds of one read
//   node tools/reader_peer/reader_peer.mjs dump FILE             the servers read, canonical JSON
//
// The dump of both programs is compared byte for byte, so the peer is known to do the same work.

import { isUtf8 } from 'node:buffer';
import { readFileSync } from 'node:fs';

const MAX_SERVERS = 128;
const MAX_DISPLAY_NAME_CHARS = 80;
const OUTBOUND_TAG = 'selected-app-vpn';

const lossyUtf8 = new TextDecoder('utf-8');

// Unicode White_Space (JavaScript's own trim differs: it takes U+FEFF and leaves U+0085).
const WHITE = '\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM = new RegExp(`^[${WHITE}]+|[${WHITE}]+$`, 'g');
const trim = (text) => text.replace(TRIM, '');

// Lines of valid UTF-8 bytes split at LF, each trimmed of white space (a CR before the LF with
// it), empty lines dropped. Splitting the bytes keeps V8 from building one string of the whole
// body, which costs more than the reading itself for a large body.
function splitLines(bytes) {
  const lines = [];
  let start = 0;
  while (start <= bytes.length) {
    let end = bytes.indexOf(0x0a, start);
    if (end < 0) end = bytes.length;
    const line = trim(bytes.toString('utf8', start, end));
    if (line !== '') lines.push(line);
    start = end + 1;
  }
  return lines;
}

// ---- base64: the four RFC 4648 variants, strict (alphabet, padding, zero leftover bits) -------

// Decoded in pieces of whole groups of four characters, so that no string of the whole body is
// made (see splitLines).
const PIECE = 16384;

function decodeBase64Variant(compact, urlSafe, padded) {
  const length = compact.length;
  if (length === 0) return Buffer.alloc(0);
  let data = length;
  if (padded) {
    if (length % 4 !== 0) return null;
    if (compact[length - 1] === 0x3d) data--;
    if (compact[length - 2] === 0x3d) data--;
  } else if (length % 4 === 1) {
    return null;
  }
  const alphabet = urlSafe ? URL_SAFE : STANDARD;
  for (let i = 0; i < data; i++) {
    if (!alphabet[compact[i]]) return null;
  }
  const encoding = urlSafe ? 'base64url' : 'base64';
  const out = Buffer.allocUnsafe(Math.ceil(data / 4) * 3);
  let written = 0;
  for (let at = 0; at < data; at += PIECE) {
    written += out.write(compact.latin1Slice(at, Math.min(data, at + PIECE)), written, encoding);
  }
  const bytes = out.subarray(0, written);
  // Leftover bits of the last character must be zero: re-encoding the last group gives it back.
  const tail = data % 4;
  if (tail !== 0) {
    const group = Math.floor(data / 4) * 3;
    const again = bytes.toString(encoding, group, written);
    if (again.charCodeAt(tail - 1) !== compact[data - 1]) return null;
  }
  return bytes;
}

const STANDARD = new Uint8Array(256);
const URL_SAFE = new Uint8Array(256);
for (const c of 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789') {
  STANDARD[c.charCodeAt(0)] = 1;
  URL_SAFE[c.charCodeAt(0)] = 1;
}
STANDARD[0x2b] = STANDARD[0x2f] = 1; // + /
URL_SAFE[0x2d] = URL_SAFE[0x5f] = 1; // - _

function decodeBase64Body(buffer) {
  // TAB, LF, FF, CR and SPACE are dropped; a vertical tab is not.
  const compact = Buffer.allocUnsafe(buffer.length);
  let n = 0;
  for (let i = 0; i < buffer.length; i++) {
    const b = buffer[i];
    if (b !== 0x09 && b !== 0x0a && b !== 0x0c && b !== 0x0d && b !== 0x20) compact[n++] = b;
  }
  for (const [urlSafe, padded] of [[false, true], [false, false], [true, true], [true, false]]) {
    const bytes = decodeBase64Variant(compact.subarray(0, n), urlSafe, padded);
    if (bytes) return bytes;
  }
  return null;
}

// ---- share-link rules ------------------------------------------------------------------------

function isHex(b) {
  return (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66);
}

// "%" and two hexadecimal digits become that byte; every other byte stays.
function percentDecodeBytes(text) {
  const input = Buffer.from(text, 'utf8');
  if (!input.includes(0x25)) return input;
  const out = Buffer.allocUnsafe(input.length);
  let n = 0;
  for (let i = 0; i < input.length; i++) {
    if (input[i] === 0x25 && i + 2 < input.length && isHex(input[i + 1]) && isHex(input[i + 2])) {
      out[n++] = parseInt(String.fromCharCode(input[i + 1], input[i + 2]), 16);
      i += 2;
    } else {
      out[n++] = input[i];
    }
  }
  return out.subarray(0, n);
}

function strictText(bytes) {
  return isUtf8(bytes) ? bytes.toString('utf8') : null;
}

class Refused extends Error {}

function field(params, key, fallback) {
  const values = params.getAll(key);
  if (values.length > 1) throw new Refused(`Поле ${key} повторяется в профиле`);
  return values.length === 1 ? values[0] : fallback;
}

function fragmentText(url) {
  const hash = url.hash;
  return hash === '' ? '' : lossyUtf8.decode(percentDecodeBytes(hash.slice(1)));
}

function displayName(text, index) {
  let kept = '';
  let count = 0;
  for (const ch of text) {
    if (count >= MAX_DISPLAY_NAME_CHARS) break;
    const cp = ch.codePointAt(0);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) continue;
    kept += ch;
    count++;
  }
  const name = trim(kept);
  return name !== '' ? name : `Сервер ${index + 1}`;
}

const HYPHENATED = '[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}';
const UUID = new RegExp(`^(?:[0-9a-fA-F]{32}|${HYPHENATED}|\\{${HYPHENATED}\\}|urn:uuid:${HYPHENATED})$`);

// A number written with a sign, a fraction or an exponent anywhere outside a string.
function hasNonPlainNumber(text) {
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === '-' || c === '.' || ((c === 'e' || c === 'E') && /[0-9.]/.test(text[i - 1]))) {
      return true;
    }
  }
  return false;
}

function validateXhttpExtra(text) {
  const refused = () => new Refused('Неподдерживаемые расширенные параметры XHTTP');
  if (text === '') return {};
  if (Buffer.byteLength(text, 'utf8') > 4096) throw refused();
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw refused();
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw refused();
  const plainNumbers = !hasNonPlainNumber(text);
  const unsignedIn = (v, low, high) =>
    plainNumbers && Number.isSafeInteger(v) && v >= low && v <= high;
  for (const [key, v] of Object.entries(value)) {
    let ok;
    switch (key) {
      case 'noSSEHeader':
      case 'noGRPCHeader':
        ok = typeof v === 'boolean';
        break;
      case 'uplinkHTTPMethod':
        ok = v === 'POST' || v === 'OPTIONS';
        break;
      case 'scMaxEachPostBytes':
        ok = unsignedIn(v, 1, 16000000);
        break;
      case 'scMaxBufferedPosts':
        ok = unsignedIn(v, 1, 1024);
        break;
      case 'scMinPostsIntervalMs':
        ok = unsignedIn(v, 0, 60000);
        break;
      default:
        ok = false;
    }
    if (!ok) throw refused();
  }
  return value;
}

const hasBreakOrNul = (text) => /[\r\n\0]/.test(text);

function parseVless(line, index) {
  let url;
  try {
    url = new URL(line);
  } catch {
    throw new Refused('Некорректный VLESS-профиль');
  }
  if (url.protocol !== 'vless:' || url.hostname === '') throw new Refused('Некорректный VLESS-профиль');
  if (url.port === '') throw new Refused('В VLESS-профиле отсутствует порт');
  const uuid = strictText(percentDecodeBytes(url.username));
  if (uuid === null || !UUID.test(uuid)) throw new Refused('Некорректный UUID в VLESS-профиле');

  const q = url.searchParams;
  const security = field(q, 'security', '');
  const type = field(q, 'type', 'tcp');
  const reality = security === 'reality';
  const xhttp = type === 'xhttp';
  if (!reality && !(security === 'tls' && xhttp)) throw new Refused('Поддерживаются VLESS Reality и XHTTP с TLS');
  if (field(q, 'encryption', 'none') !== 'none') throw new Refused('Неподдерживаемое шифрование VLESS');
  for (const key of ['insecure', 'allowInsecure']) {
    const value = field(q, key, '0');
    if (value !== '0' && value !== 'false') throw new Refused('Проверка TLS-сертификата обязательна');
  }
  if (type !== 'tcp' && type !== 'raw' && !xhttp) throw new Refused('Неподдерживаемый транспорт VLESS');
  const sni = field(q, 'sni', '');
  const pbk = field(q, 'pbk', '');
  if (sni === '' || (reality && pbk === '')) throw new Refused('В Reality-профиле отсутствуют SNI или публичный ключ');
  const flow = field(q, 'flow', '');
  if (flow !== '' && (flow !== 'xtls-rprx-vision' || xhttp)) throw new Refused('VLESS-профиль использует неподдерживаемый flow');
  const name = displayName(fragmentText(url), index);
  const fp = field(q, 'fp', 'chrome');
  const sid = field(q, 'sid', '');

  const tls = {
    enabled: true,
    server_name: sni,
    utls: { enabled: true, fingerprint: fp },
  };
  const outbound = {
    type: 'vless',
    tag: OUTBOUND_TAG,
    server: url.hostname,
    server_port: Number(url.port),
    uuid,
    tls,
  };
  if (reality) {
    tls.reality = { enabled: true, public_key: pbk, short_id: sid };
  } else {
    const alpn = field(q, 'alpn', '');
    if (alpn !== '') {
      const items = alpn.split(',');
      if (items.some((item) => item !== 'h2' && item !== 'h3' && item !== 'http/1.1')) throw new Refused('Неподдерживаемый ALPN');
      tls.alpn = items;
    }
  }
  if (flow !== '') outbound.flow = flow;
  if (xhttp) {
    const mode = field(q, 'mode', 'auto');
    if (!['auto', 'stream-one', 'packet-up', 'stream-up'].includes(mode)) throw new Refused('Неподдерживаемый режим XHTTP');
    const path = field(q, 'path', '/');
    const host = field(q, 'host', '');
    if (!path.startsWith('/') || Buffer.byteLength(path, 'utf8') > 2048 || hasBreakOrNul(path) ||
        Buffer.byteLength(host, 'utf8') > 253 || hasBreakOrNul(host)) {
      throw new Refused('Некорректные параметры XHTTP');
    }
    const extra = validateXhttpExtra(field(q, 'extra', ''));
    outbound.transport = { type: 'xhttp', path, host, mode, extra };
  }
  return {
    id: `server-${index + 1}`,
    name,
    protocol: xhttp ? 'VLESS XHTTP' : 'VLESS Reality',
    outbound,
  };
}

function parseHysteria2(line, index) {
  let url;
  try {
    url = new URL(line);
  } catch {
    throw new Refused('Некорректный профиль Hysteria2');
  }
  if (url.protocol !== 'hysteria2:' && url.protocol !== 'hy2:') throw new Refused('Некорректный протокол');
  if (url.hostname === '') throw new Refused('В профиле отсутствует сервер');
  const auth = url.password !== '' ? `${url.username}:${url.password}` : url.username;
  const password = strictText(percentDecodeBytes(auth));
  if (password === null) throw new Refused('Некорректный пароль Hysteria2');
  if (password === '' || Buffer.byteLength(password, 'utf8') > 4096 || hasBreakOrNul(password)) {
    throw new Refused('В профиле отсутствует корректный пароль');
  }
  const q = url.searchParams;
  const insecure = field(q, 'insecure', '0');
  const allowInsecure = field(q, 'allowInsecure', '0');
  for (const value of [insecure, allowInsecure]) {
    if (value !== '' && value !== '0' && value !== 'false') throw new Refused('Профили без проверки TLS не поддерживаются');
  }
  for (const key of ['mport', 'pinSHA256']) {
    if (field(q, key, '') !== '') throw new Refused('Неподдерживаемые параметры Hysteria2');
  }
  const server = url.hostname;
  const sni = field(q, 'sni', server);
  const outbound = {
    type: 'hysteria2',
    tag: OUTBOUND_TAG,
    server,
    server_port: url.port === '' ? 443 : Number(url.port),
    password,
    tls: { enabled: true, server_name: sni },
  };
  const obfs = field(q, 'obfs', '');
  if (obfs !== '') {
    const obfsPassword = field(q, 'obfs-password', '');
    if (obfs !== 'salamander' || obfsPassword === '') throw new Refused('Неподдерживаемая маскировка Hysteria2');
    outbound.obfs = { type: 'salamander', password: obfsPassword };
  }
  return {
    id: `server-${index + 1}`,
    name: displayName(fragmentText(url), index),
    protocol: 'Hysteria2',
    outbound,
  };
}

function parseBody(buffer) {
  // Some line holds "://" exactly when the text does: neither a line break nor white space is
  // part of it.
  let lines = null;
  if (isUtf8(buffer) && buffer.includes('://')) {
    lines = splitLines(buffer);
  } else {
    const bytes = decodeBase64Body(buffer);
    if (bytes === null || !isUtf8(bytes)) throw new Refused('Сервер вернул неподдерживаемый формат подписки');
    lines = splitLines(bytes);
  }

  const servers = [];
  let skipped = 0;
  for (const line of lines) {
    if (line.startsWith('#')) continue;
    const mark = line.indexOf('://');
    if (mark < 0) {
      skipped++;
      continue;
    }
    const scheme = line.slice(0, mark).replace(/[A-Z]/g, (c) => c.toLowerCase());
    const parse = scheme === 'vless' ? parseVless : scheme === 'hysteria2' || scheme === 'hy2' ? parseHysteria2 : null;
    let server = null;
    if (parse) {
      try {
        server = parse(line, servers.length);
      } catch (error) {
        if (!(error instanceof Refused)) throw error;
      }
    }
    if (server === null || servers.length >= MAX_SERVERS) {
      skipped++;
      continue;
    }
    servers.push(server);
  }
  if (servers.length === 0) {
    throw new Refused('В подписке нет поддерживаемых серверов. Нужны VLESS Reality TCP, XHTTP или Hysteria2.');
  }
  return { servers, skipped };
}

// JSON with every object's keys in ascending order, as the program writes generic values.
function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function readOnce(body) {
  return parseBody(body).servers.length === MAX_SERVERS;
}

// The CPU time of the whole process in milliseconds, every thread (the collector's too) included.
function cpuMilliseconds() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1000;
}

function time(body, seconds) {
  const warmUntil = performance.now() + (seconds * 1000) / 4;
  while (performance.now() < warmUntil) {
    if (!readOnce(body)) throw new Error(`the body did not give ${MAX_SERVERS} servers`);
  }
  const samples = [];
  const until = performance.now() + seconds * 1000;
  while (performance.now() < until || samples.length < 20) {
    const start = cpuMilliseconds();
    const ok = readOnce(body);
    const stop = cpuMilliseconds();
    if (!ok) throw new Error(`the body did not give ${MAX_SERVERS} servers`);
    samples.push(stop - start);
  }
  samples.sort((a, b) => a - b);
  console.log(`${samples[Math.floor(samples.length / 2)].toFixed(4)} ${samples.length}`);
}

const [command, file, seconds] = process.argv.slice(2);
if (!['time', 'dump'].includes(command) || !file) {
  console.error('usage: reader_peer.mjs time FILE [SECONDS] | dump FILE');
  process.exit(2);
}
const body = readFileSync(file);
if (command === 'dump') {
  const { servers, skipped } = parseBody(body);
  console.log(canonical({ servers, skipped }));
} else {
  time(body, Number(seconds) > 0 ? Number(seconds) : 2);
}
