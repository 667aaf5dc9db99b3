#!/usr/bin/env node
// Regenerates tests/fixtures/url/reference.json, the table the URL parser's test checks against.
// Node's built-in URL, URLSearchParams and TextDecoder are the reference for every expected value.
//
//   node tools/url_reference/make_table.mjs
//
// The cases are listed below; add one here, run the script, and commit both files.

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const UUID = '7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13';

const inputs = [
  // plain https links, as subscriptions are given
  'https://example.com/sub/abc?token=1',
  'HTTPS://EXAMPLE.COM/Sub',
  'https://example.com',
  'https://example.com:443/x',
  'https://example.com:8443/x',
  'https://example.com:0/',
  'https://example.com:00443/',
  'https://example.com:65535/',
  'https://example.com:65536/',
  'https://example.com:99999999999999999999/',
  'https://example.com:/',
  'https://example.com:12a/',
  'https://example.com/#',
  'https://example.com/#frag ment`"<>',
  'https://example.com/?',
  'https://example.com/?a=1&b=2#x',
  "https://example.com/?q='x y'\"<>#",
  'https://example.com/a b',
  'https://example.com/a%zzb%2',
  'https://example.com/\u00e9?\u00e9#\u00e9',
  'https://example.com/^{}`|',
  'https:example.com/p',
  'https:\\\\example.com\\x\\y',
  'https:/example.com/',
  'https:///example.com/',
  'https://////example.com/',
  'https://',
  'https:',
  'https://@example.com/',
  'https://:@example.com/',
  'https://user@example.com/',
  'https://user:pass@example.com/',
  'https://:pw@h/',
  'https://a@b@c:d@e/',
  'https://u s:p ss@h/',
  'https://a:b:c@h/',
  'https://@/',
  'https://user@/',
  'https://:443',
  '  https://example.com/  ',
  '\u0001https://example.com/\u001f',
  'ht\ttps://exa\nmple.com/p\ra',
  '\u00a0https://example.com/',
  'https://example.com/\u00a0',
  // numeric hosts
  'https://127.0.0.1/',
  'https://2130706433/',
  'https://0x7f.1/',
  'https://0x7F000001/',
  'https://017700000001/',
  'https://127.1/',
  'https://127.0.1/',
  'https://127.0.0.1./',
  'https://127.0.0.1../',
  'https://\uff11\uff12\uff17.0.0.1/',
  'https://%31%32%37.0.0.1/',
  'https://0/',
  'https://0x/',
  'https://00/',
  'https://0.0.0.0/',
  'https://255.255.255.255/',
  'https://256.0.0.1/',
  'https://1.2.3.256/',
  'https://1.2.65536/',
  'https://1.2.65535/',
  'https://4294967295/',
  'https://4294967296/',
  'https://1.2.3.4.5/',
  'https://a.b.0x7f000001/',
  'https://x.09/',
  'https://x.0x1g/',
  'https://08/',
  'https://1.2.3.09/',
  'https://999999999999999999999999/',
  'https://example.1/',
  'https://1.example/',
  'https://[::1]/',
  'https://[::]/',
  'https://[FD00::1]/',
  'https://[fe80::1]/',
  'https://[::ffff:127.0.0.1]/',
  'https://[1:2:3:4:5:6:7:8]/',
  'https://[1:2:3:4:5:6:7:8:9]/',
  'https://[1:0:0:2:0:0:0:3]/',
  'https://[1:0:0:0:2:0:0:3]/',
  'https://[0:0:1:0:0:1:0:0]/',
  'https://[1::]/',
  'https://[::1:2:3:4:5:6:7]/',
  'https://[1:2:3:4:5:6::]/',
  'https://[1:2:3:4:5:6:7::]/',
  'https://[1::2::3]/',
  'https://[:1]/',
  'https://[1:]/',
  'https://[12345::]/',
  'https://[::1.2.3.4]/',
  'https://[::1.2.3]/',
  'https://[::1.2.3.4.5]/',
  'https://[::01.2.3.4]/',
  'https://[::256.2.3.4]/',
  'https://[1:2:3:4:5:6:7:1.2.3.4]/',
  'https://[1:2:3:4:5:6:1.2.3.4]/',
  'https://[::1]:8443/',
  'https://[::1/',
  'https://::1]/',
  'https://[]/',
  'https://[::1]x/',
  // domains
  'https://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/',
  'https://Fa\u00df.de/',
  'https://x\u3002y/',
  'https://a\u200db.com/',
  'https://\uff05\uff14\uff11.com/',
  'https://ex%41mple.com/',
  'https://ex%2541mple.com/',
  'https://ex%00ample.com/',
  'https://%EF%BB%BFexample.com/',
  'https://%ff.com/',
  'https://ex{ample.com/',
  'https://ex|ample.com/',
  'https://ex^ample.com/',
  'https://ex ample.com/',
  'https://ex<ample.com/',
  'https://ex%ample.com/',
  'https://ex_ample.com/',
  'https://ex*ample.com/',
  'https://a..b/',
  'https://.a/',
  'https://a./',
  'https://./',
  'https://../',
  'https://-a-.com/',
  'https://xn--/',
  'https://xn--a.com/',
  'https://xn--nxasmq6b.com/',
  'https://XN--P1AI/',
  'https://xn--p1ai/',
  // Labels that break the bidi rule of IDNA (RFC 5893) are left out: Node 20's parser lets some
  // of them through, while the UTS 46 processing here refuses them (see the URL test).
  'https://\u05d0\u05d1/',
  'https://\u{1F600}.com/',
  'https://ab\u00adc.com/',
  'https://' + 'a'.repeat(70) + '.com/',
  'https://localhost/',
  'https://LOCALHOST:443/',
  'https://exa\\mple.com/',
  'https://example.com\\\\path?q#f',
  // paths
  'https://h/a/./b/../c',
  'https://h/a/%2e/b/%2E%2e/c',
  'https://h/..',
  'https://h/a/..',
  'https://h/a/.',
  'https://h/./',
  'https://h/a/b/../../..',
  'https://h//a//',
  'https://h/a?b/../c',
  // other special schemes
  'http://example.com/',
  'http://example.com:80/',
  'wss://example.com:443/',
  'ftp://example.com:21/',
  'file:///etc/passwd',
  'file://localhost/etc',
  'file://host/share/x',
  'file:/C|/x',
  'file:C:/x/../..',
  'file://C|/x',
  'file:///C:/../x',
  'file:',
  'file:?q#f',
  // share links: non-special schemes
  `vless://${UUID}@example.com:443?security=reality&type=tcp&sni=a.com&pbk=KEY#My%20Server`,
  `VLESS://${UUID}@Example.COM:443`,
  'vless://u@1.2.3:443',
  'vless://u@0x7f.1:443',
  'vless://u@[FD00::1]:443',
  'vless://u@[fd00::1]:00443',
  'vless://u@ex%41mple.com:443',
  'vless://u@\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444:443',
  'vless://u@ex{ample.com:443',
  'vless://u@ex ample.com:443',
  'vless://u@ex^ample.com:443',
  'vless://u@ex<ample.com:443',
  'vless://u@ex|ample.com:443',
  'vless://u@host\u0001:443',
  `vless://{${UUID}}@h:443`,
  `vless://urn:uuid:${UUID}@h:443`,
  `vless://urn%3Auuid%3A${UUID}@h:443`,
  'vless://u@h:65536',
  'vless://u@h:65535',
  'vless://u@h:',
  'vless://u@h',
  'vless://u@:443',
  'vless://@h:1',
  'vless:///x',
  'vless://',
  'vless:',
  'vless:x',
  'vless:/x',
  'vless://h/p/../q',
  'vless://h/./',
  'vless://u@h:443/?a=1#',
  'vless://u@h:443?a=1&&b&=c&d==e+f%20g%ZZ&%E2%82#n%20a+me',
  'vless://u@h:443?x=%F0%9F%98&y=%ED%A0%80&z=%C3%A9#%F0%9F%98',
  'vless://u@h:443?x=\u00e9&y="a b"&z=\'#"a b`c\'',
  'vless://u\tv@h\n:4\r43?a\t=b#c\td',
  'hy2://pa@ss@example.com',
  'hy2://p ss@h',
  'hy2://:p@h',
  'hy2://user:@h',
  'hy2://a:b:c@h:8443',
  'hy2://p%40ss@h',
  'hysteria2://p\u00e9@h/',
  'HY2://p@H:443/?sni=x',
  'hy2://p@[::1]:',
  'hy2://p@h:0',
  'tovrinvpn://import?url=https%3A%2F%2Fexample.com%2Fs',
  'tovrinvpn://import:?url=x',
  'tovrinvpn://@import?url=x',
  'tovrinvpn://IMPORT/?url=x',
  'tovrinvpn://import/x?url=x',
  'tovrinvpn:import?url=x',
  'tovrinvpn://import?url=https://a.com/?b=1&c=2',
  'tovrinvpn://import?url=a+b%2Bc',
  'mailto:a b ?x',
  'web+x:a b',
  'web+demo:/.//p',
  'web+demo:/..//p',
  'a+b-c.d:x',
  '1a:x',
  '+a:x',
  'a:',
  ':',
  '',
  '   ',
  '//example.com/',
  '/path',
  'example.com',
  'a\u00e9:x',
];

function components(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { input, failure: true };
  }
  const href = url.href;
  // The first "#" of a serialised URL starts its fragment and the first "?" before it starts its
  // query: every earlier part writes those characters percent-encoded.
  const hashAt = href.indexOf('#');
  const beforeHash = hashAt < 0 ? href : href.slice(0, hashAt);
  const queryAt = beforeHash.indexOf('?');
  return {
    input,
    failure: false,
    href,
    scheme: url.protocol.slice(0, -1),
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    query: queryAt < 0 ? null : beforeHash.slice(queryAt + 1),
    fragment: hashAt < 0 ? null : href.slice(hashAt + 1),
    pairs: [...url.searchParams],
  };
}

// Percent-decoding to bytes by the URL rules, then UTF-8 with U+FFFD by TextDecoder.
function percentDecodeToText(text) {
  const input = Buffer.from(text, 'utf8');
  const out = [];
  const isHex = (b) => (b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x46) || (b >= 0x61 && b <= 0x66);
  for (let i = 0; i < input.length; i++) {
    if (input[i] === 0x25 && i + 2 < input.length && isHex(input[i + 1]) && isHex(input[i + 2])) {
      out.push(parseInt(String.fromCharCode(input[i + 1], input[i + 2]), 16));
      i += 2;
    } else {
      out.push(input[i]);
    }
  }
  return new TextDecoder('utf-8').decode(Uint8Array.from(out));
}

const decodings = [
  '', 'plain', 'a+b', '%41%42', '%4', '%%41', '%zz', '%e2%82%ac', '%E2%82', '%E2%82x',
  '%F0%9F%98', '%F0%9F%98%80', '%ED%A0%80', '%C0%AF', '%FF', '%F4%90%80%80', 'caf%C3%A9',
  '\u00e9%20', '%0A%0D%00',
].map((text) => ({ text, decoded: percentDecodeToText(text) }));

const here = dirname(fileURLToPath(import.meta.url));
const target = join(here, '..', '..', 'tests', 'fixtures', 'url', 'reference.json');
// One case per line, so that a change to the table reads as a change to its cases.
const lines = (items) => items.map((item) => '  ' + JSON.stringify(item)).join(',\n');
const urls = inputs.map(components);
writeFileSync(
  target,
  `{"generator": ${JSON.stringify(`node ${process.version}`)},\n` +
    `"urls": [\n${lines(urls)}\n],\n` +
    `"decodings": [\n${lines(decodings)}\n]}\n`,
);
console.log(`wrote ${urls.length} URLs and ${decodings.length} decodings to ${target}`);
