// Serves the built page on a loopback port and opens it in Debian's Chromium, with the scripted
// back end of fake-shell.js in place of the shell.
import { createReadStream, existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
export const DIST = process.env.TOVRIN_PAGE_DIST ?? join(here, '..', 'dist');
export const SCREENSHOTS =
  process.env.TOVRIN_SCREENSHOT_DIR ?? join(here, '..', 'test-results', 'screenshots');
const FAKE_SHELL = readFileSync(join(here, 'fake-shell.js'), 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
};

export const WINDOWS_UA =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0';

function serve() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error(`no built page in ${DIST}`);
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) {
      file = join(DIST, 'index.html');
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(response);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

export async function startHarness() {
  const server = await serve();
  // Playwright gives every launch a fresh profile directory of its own.
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: process.env.TOVRIN_CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      timeout: 60000,
      // Playwright hides scroll bars by default; the page is tested with the classic ones a user's
      // browser draws, which take their width from the box they scroll.
      ignoreDefaultArgs: ['--hide-scrollbars'],
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    });
  } catch (error) {
    server.close();
    throw error;
  }
  const origin = `http://127.0.0.1:${server.address().port}`;
  mkdirSync(SCREENSHOTS, { recursive: true });

  // Opens the page at a window size, with the back end prepared by `prepare(backend)` in the page.
  // With `clock`, the page's timers run on a clock that the test can move forward.
  // `scale` is the device's pixel ratio.
  async function open({ width = 900, height = 680, prepare, reducedMotion, clock, scale } = {}) {
    const context = await browser.newContext({
      viewport: { width, height },
      ...(scale ? { deviceScaleFactor: scale } : {}),
      userAgent: WINDOWS_UA,
      reducedMotion: reducedMotion ? 'reduce' : 'no-preference',
    });
    if (clock) await context.clock.install();
    await context.addInitScript(FAKE_SHELL);
    if (prepare) await context.addInitScript(prepare);
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    await page.goto(`${origin}/index.html`);
    return { page, context, errors };
  }

  async function close() {
    await browser.close();
    server.close();
  }

  return { open, close };
}
