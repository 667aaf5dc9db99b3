// Checks the page's build output, which the program embeds whole: one entry page that loads one
// script and one style sheet, and every file they refer to present.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import { DIST } from './harness.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const files = readdirSync(join(DIST, 'assets'));
const read = (path) => readFileSync(join(DIST, path));

describe('build output', () => {
  const html = read('index.html').toString('utf8');

  it('has an entry page with one module script and one style sheet, script first', () => {
    const scripts = [...html.matchAll(/<script type="module" crossorigin src="(\/assets\/index-[\w-]+\.js)"><\/script>/g)];
    const sheets = [...html.matchAll(/<link rel="stylesheet" crossorigin href="(\/assets\/index-[\w-]+\.css)">/g)];
    assert.equal(scripts.length, 1);
    assert.equal(sheets.length, 1);
    assert.ok(html.indexOf(scripts[0][0]) < html.indexOf(sheets[0][0]));
    assert.equal((html.match(/<script/g) ?? []).length, 1);
    assert.match(html, /^<!doctype html>\s*<html lang="ru">/);
    assert.match(html, /<meta charset="UTF-8" \/>\s*<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>\s*<meta name="theme-color" content="#0969da" \/>\s*<title>Tovrin VPN<\/title>/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it('refers only to files that exist', () => {
    const sheet = files.find((f) => /^index-.*\.css$/.test(f));
    const script = files.find((f) => /^index-.*\.js$/.test(f));
    const text = html + read(`assets/${sheet}`).toString('utf8') + read(`assets/${script}`).toString('utf8');
    const referred = new Set([...text.matchAll(/\/assets\/([\w.-]+\.(?:js|css|svg|png|jpg))/g)].map((m) => m[1]));
    assert.ok(referred.size > 540);
    for (const name of referred) assert.ok(files.includes(name), `missing ${name}`);
    for (const name of files) assert.ok(referred.has(name), `${name} is not used`);
  });

  // The sheet carries no image: it is read before the first paint, while a flag's file is fetched
  // only when a row shows that flag.
  it('keeps every flag of the flag set as a file of its own, byte for byte, and the sheet small', () => {
    const sheetName = files.find((f) => /^index-.*\.css$/.test(f));
    const sheet = read(`assets/${sheetName}`).toString('utf8');
    assert.doesNotMatch(sheet, /data:/);
    assert.ok(sheet.length < 64 * 1024, `the sheet has ${sheet.length} bytes`);
    // 271 codes, each in 4:3 and square form: 542 image rules, every one pointing to a file.
    const rules = [...sheet.matchAll(/\.fi-([a-z]+(?:-[a-z]+)?)(\.fis)?\{background-image:url\(("?)([^")]+)\3\)/g)];
    assert.equal(rules.length, 542);
    assert.equal(new Set(rules.map((r) => r[1])).size, 271);
    const flagSet = join(here, '..', 'node_modules', 'flag-icons', 'flags');
    assert.equal(readdirSync(join(flagSet, '4x3')).length, 271);
    for (const [, code, square, , url] of rules) {
      const file = url.match(/^\/assets\/([\w-]+-[\w-]{8}\.svg)$/);
      assert.ok(file, `${code}: ${url}`);
      assert.ok(file[1].startsWith(`${code}-`), `${code}: ${url}`);
      const source = readFileSync(join(flagSet, square ? '1x1' : '4x3', `${code}.svg`));
      assert.ok(read(`assets/${file[1]}`).equals(source), `${code}${square ?? ''} differs from the flag set`);
    }
    assert.equal(files.filter((f) => f.endsWith('.svg')).length, 542);
  });

  it('ships the brand image as a 640 x 640 JPEG file of its own', () => {
    const brand = files.filter((f) => /^tovrin-brand-[\w-]{8}\.jpg$/.test(f));
    assert.equal(brand.length, 1);
    const bytes = read(`assets/${brand[0]}`);
    assert.equal(bytes.readUInt16BE(0), 0xffd8);
    // The frame header (SOF0) holds the height and width.
    const sof = bytes.indexOf(Buffer.from([0xff, 0xc0]));
    assert.ok(sof > 0);
    assert.equal(bytes.readUInt16BE(sof + 5), 640);
    assert.equal(bytes.readUInt16BE(sof + 7), 640);
  });

  it('ships the two picker icons as 128 x 128 PNG files of their own', () => {
    for (const name of ['telegram', 'discord']) {
      const icon = files.filter((f) => new RegExp(`^${name}-[\\w-]{8}\\.png$`).test(f));
      assert.equal(icon.length, 1, name);
      const bytes = read(`assets/${icon[0]}`);
      assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
      // The first chunk (IHDR) holds the width and height.
      assert.equal(bytes.subarray(12, 16).toString('latin1'), 'IHDR');
      assert.deepEqual([bytes.readUInt32BE(16), bytes.readUInt32BE(20)], [128, 128]);
    }
  });

  it('holds 548 files in all: the entry page, its script, sheet and pictures, and the flags', () => {
    const all = readdirSync(DIST, { recursive: true, withFileTypes: true }).filter((e) => e.isFile());
    assert.equal(all.length, 548);
    assert.equal(all.length, files.length + 1);
  });
});
