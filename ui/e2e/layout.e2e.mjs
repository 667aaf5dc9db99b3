import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { SCREENSHOTS, startHarness } from './harness.mjs';
import { contrast, decodePng, framed, ringAcrossSides, ringGaps } from './pixels.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const withServers = (count) =>
  `window.__fakeBackend.subscription = window.__fakeBackend.view(${count});`;

// The window sizes the page is laid out for: the minimum 760 x 650, the default 900 x 680, wider
// ones, and a page narrower than the window's minimum.
const VIEWPORTS = [
  [760, 650],
  [800, 650],
  [900, 680],
  [1000, 760],
  [1280, 800],
  [600, 900],
];

const backend = 'window.__fakeBackend';
const CONNECTED = `${backend}.connected = true; ${backend}.message = 'Подключено';`;
const NOTICE_TEXTS = {
  connect: 'Профиль не прошёл проверку ядром. Обновите подписку.',
  check: 'Проверка уже идёт',
};

// What the page shows, each set up in the back end before the page starts, then brought about
// through the page where it takes a user's action.
const FIXTURES = {
  servers: {
    prepare: withServers(40),
    async ready(page) {
      await page.locator('.connect-button', { hasText: 'Подключить' }).waitFor();
    },
  },
  offer: {
    prepare: `${withServers(40)} ${backend}.pendingOffer = { id: 'offer-1', host: 'provider.example' };`,
    async ready(page) {
      await page.locator('.connect-button', { hasText: 'Подключить' }).waitFor();
      await page.locator('.import-offer').waitFor();
    },
  },
  empty: {
    prepare: '',
    async ready(page) {
      await page.locator('.connect-button', { hasText: 'Сначала добавьте подписку' }).waitFor();
    },
  },
  // A skipped-profiles warning, a failed refresh at start, a failed connect and a failed check.
  notices: {
    prepare: `${withServers(40)} ${backend}.subscription.skippedServers = 3;
      ${backend}.failNext.refresh_subscription = 'Сервер подписки вернул HTTP 500';
      ${backend}.failNext.start_vpn = '${NOTICE_TEXTS.connect}';
      ${backend}.failNext.check_nodes = '${NOTICE_TEXTS.check}';`,
    async ready(page) {
      await page.locator('.connect-button', { hasText: 'Подключить' }).click();
      await page.locator('.notice.error', { hasText: NOTICE_TEXTS.connect }).waitFor();
      await page.locator('.connect-button', { hasText: 'Подключить' }).waitFor();
      await page.getByRole('button', { name: 'Проверить все' }).click();
      await page.locator('.node-check-tools [role="alert"]').waitFor();
    },
  },
  check: {
    prepare: `${withServers(40)} ${backend}.nodeCheckMs = 600000;`,
    async ready(page) {
      await page.getByRole('button', { name: 'Проверить все' }).click();
      await page.locator('.node-badge.checking').first().waitFor();
    },
  },
  update: {
    prepare: `${withServers(40)} ${backend}.update = { ...${backend}.idleUpdate(), phase: 'available',
      version: '0.3.0', notes: 'Быстрее подключение.\\nИсправлены ошибки.' };
      ${backend}.offer = { version: '0.3.0', notes: 'Быстрее подключение.\\nИсправлены ошибки.' };`,
    async ready(page, width) {
      await page.locator('.connect-button', { hasText: 'Подключить' }).waitFor();
      // Below 621 px the widget is hidden with the sidebar's bottom block.
      if (width > 620) await page.locator('.update-popover').waitFor();
    },
  },
};

// Geometry of the frame as the browser laid it out.
function measure() {
  const box = (selector) => {
    const element = document.querySelector(selector);
    return element ? element.getBoundingClientRect().toJSON() : null;
  };
  const shown = (selector) => {
    const element = document.querySelector(selector);
    return element !== null && getComputedStyle(element).display !== 'none';
  };
  const scrolling = (selector) => {
    const element = document.querySelector(selector);
    return element && { ...element.getBoundingClientRect().toJSON(), scrollHeight: element.scrollHeight, clientHeight: element.clientHeight };
  };
  const style = (selector) => {
    const element = document.querySelector(selector);
    return element ? getComputedStyle(element) : null;
  };
  const card = style('.connection-card');
  const workspace = style('.workspace');
  return {
    // The page's width less a scroll bar of the page's own.
    innerWidth: document.documentElement.clientWidth,
    innerHeight,
    scrollWidth: document.documentElement.scrollWidth,
    scrollHeight: document.documentElement.scrollHeight,
    sidebar: box('.sidebar'),
    sidebarPosition: style('.sidebar').position,
    navItems: [...document.querySelectorAll('.nav-item')].map((item) => item.getBoundingClientRect().toJSON()),
    workspace: box('.workspace'),
    workspacePadding: workspace.padding,
    workspaceMinHeight: workspace.minHeight,
    topbar: box('.topbar'),
    card: box('.connection-card'),
    cardPadding: card.padding,
    cardMinHeight: card.minHeight,
    cardTitleSize: style('.connection-card h2').fontSize,
    footer: box('.workspace-footer'),
    offer: scrolling('.import-offer'),
    offerBody: scrolling('.import-offer-body'),
    panel: scrolling('.workspace > .panel:not(.import-offer)'),
    list: scrolling('.server-list'),
    popover: box('.update-popover'),
    bottomShown: shown('.sidebar-bottom'),
    taglineShown: shown('.wordmark small'),
    symbolShown: shown('.connection-symbol'),
    emptyIconShown: shown('.subscription-empty-state .empty-icon'),
    badgeWidth: document.querySelector('.node-badge')?.getBoundingClientRect().width ?? null,
  };
}

// Elements that reach outside the window, leaving out what lies inside a box that scrolls.
function overflowing() {
  const out = [];
  const clipped = (element) => {
    for (let up = element.parentElement; up && up !== document.body; up = up.parentElement) {
      if (getComputedStyle(up).overflowY !== 'visible') return true;
    }
    return false;
  };
  const pageScrolls = document.documentElement.scrollHeight > innerHeight;
  for (const element of document.querySelectorAll('.app-shell *')) {
    const r = element.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (clipped(element)) continue;
    if (r.right > innerWidth + 0.5 || r.left < -0.5 || (!pageScrolls && r.bottom > innerHeight + 0.5)) {
      out.push(`${element.tagName.toLowerCase()}.${element.className}`);
    }
  }
  return out;
}

// Whether the user can bring an element fully into view: every box around it that cuts it off
// must be one the user can scroll, and scrolling it there shows it inside each box and the window.
function reachable(selector) {
  const element = document.querySelector(selector);
  if (!element) return `${selector} is missing`;
  const r = element.getBoundingClientRect();
  for (let up = element.parentElement; up && up !== document.documentElement; up = up.parentElement) {
    const overflow = getComputedStyle(up).overflowY;
    if (overflow === 'visible') continue;
    const box = up.getBoundingClientRect();
    const cut = r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5;
    if (cut && overflow !== 'auto' && overflow !== 'scroll') {
      return `${selector} is cut off by ${up.className} (overflow ${overflow})`;
    }
  }
  element.scrollIntoView({ block: 'nearest' });
  const seen = element.getBoundingClientRect();
  for (let up = element.parentElement; up && up !== document.documentElement; up = up.parentElement) {
    if (getComputedStyle(up).overflowY === 'visible') continue;
    const box = up.getBoundingClientRect();
    if (seen.top < box.top - 0.5 || seen.bottom > box.bottom + 0.5) {
      return `${selector} stays hidden in ${up.className}`;
    }
  }
  if (seen.top < -0.5 || seen.bottom > innerHeight + 0.5) return `${selector} stays outside the window`;
  return null;
}

const near = (a, b, slack = 1) => Math.abs(a - b) <= slack;

// The node badges' column, above 900px wide and below: wide enough for "Ошибка проверки" on one line.
const BADGE_COLUMN = { wide: 114, narrow: 104 };

// The offer and the section's panel share the free height in equal parts while the whole offer
// fits in its half; where it does not, its body (question, site, texts) scrolls, and it takes more
// than half only for what must stay in view.
function assertOfferSplit(m) {
  const at = `offer ${m.offer.height}, panel ${m.panel.height}, texts ${JSON.stringify(m.offerBody)}`;
  if (m.offerBody.scrollHeight > m.offerBody.clientHeight + 1) assert.ok(m.offer.height >= m.panel.height - 1, at);
  else assert.ok(near(m.offer.height, m.panel.height), at);
}

describe('layout at every window size', () => {
  for (const [width, height] of VIEWPORTS) {
    const wide = width > 620;
    const sidebarWidth = width > 850 ? 216 : 175;
    for (const [name, fixture] of Object.entries(FIXTURES)) {
      it(`${name} at ${width} x ${height}`, async () => {
        const { page, context, errors } = await harness.open({ width, height, prepare: fixture.prepare });
        await fixture.ready(page, width);
        const m = await page.evaluate(measure);
        const at = JSON.stringify(m);
        assert.ok(m.scrollWidth <= m.innerWidth, `the page is too wide: ${m.scrollWidth}`);
        assert.deepEqual(await page.evaluate(overflowing), []);
        assert.equal(m.taglineShown, width > 850);
        assert.equal(m.symbolShown, width > 850);
        if (m.badgeWidth !== null) assert.equal(m.badgeWidth, width > 900 ? BADGE_COLUMN.wide : BADGE_COLUMN.narrow);
        if (width >= 1200) {
          assert.equal(m.workspacePadding, '36px 40px');
          assert.equal(m.cardPadding, '30px');
          assert.equal(m.cardTitleSize, '24px');
        }
        const compact = name === 'empty' && height <= 700 && wide;
        assert.equal(m.cardMinHeight, compact ? '104px' : '128px');
        if (name === 'empty') assert.equal(m.emptyIconShown, !compact);
        // The top bar and the card keep their spacing (the compact empty state narrows both).
        const firstBelowTop = m.offer ?? m.card;
        assert.ok(near(firstBelowTop.top - m.topbar.bottom, compact ? 16 : 25), at);

        if (wide) {
          // A fixed sidebar and a workspace one window high that the page never scrolls past.
          assert.equal(m.sidebarPosition, 'fixed');
          assert.equal(m.sidebar.width, sidebarWidth);
          assert.equal(m.sidebar.height, m.innerHeight);
          assert.equal(m.workspace.left, sidebarWidth);
          assert.equal(m.workspace.height, m.innerHeight);
          assert.ok(m.scrollHeight <= m.innerHeight, `the page scrolls: ${m.scrollHeight} > ${m.innerHeight}`);
          assert.ok(near(m.innerHeight - m.footer.bottom, width >= 1200 ? 36 : width > 850 ? 18 : 25), at);
          if (m.list) {
            // Only the list scrolls, inside its panel, and keeps a usable height.
            assert.ok(m.list.scrollHeight > m.list.clientHeight, `the list does not scroll: ${at}`);
            assert.ok(m.list.height >= 70, `the list is ${m.list.height}px high`);
            // The panel keeps its own layout while it can; it scrolls only once the list is down
            // to its minimum.
            if (m.panel.scrollHeight > m.panel.clientHeight) assert.ok(near(m.list.height, 70), at);
            else assert.ok(m.list.bottom <= m.panel.bottom + 0.5);
          }
          if (m.offer) {
            assertOfferSplit(m);
          }
          if (name === 'update') {
            const left = width > 700 ? 228 : 16;
            assert.equal(m.popover.left, left);
            assert.ok(near(m.innerHeight - m.popover.bottom, width > 700 ? 28 : 16));
            assert.equal(m.popover.width, Math.min(410, m.innerWidth - 250));
          }
        } else {
          // One column: the sidebar is a block on top with a row of three equal buttons, and the
          // page scrolls as a whole instead of its panels.
          assert.equal(m.sidebarPosition, 'static');
          assert.equal(m.sidebar.width, m.innerWidth);
          assert.equal(m.bottomShown, false);
          assert.equal(m.navItems.length, 3);
          assert.ok(m.navItems.every((item) => near(item.top, m.navItems[0].top) && near(item.width, m.navItems[0].width)));
          assert.equal(m.workspace.left, 0);
          assert.equal(m.workspaceMinHeight, `${m.innerHeight - 120}px`);
          assert.ok(m.panel.scrollHeight <= m.panel.clientHeight + 1, 'the panel scrolls inside');
          if (m.list) {
            assert.ok(m.list.scrollHeight <= m.list.clientHeight + 1, 'the list scrolls inside');
            assert.ok(m.scrollHeight > m.innerHeight, 'the page does not scroll');
          }
        }

        if (name === 'notices') {
          const count = await page.evaluate(() => {
            const all = document.querySelectorAll('.notice, .node-check-tools [role="alert"]');
            all.forEach((element, i) => element.setAttribute('data-notice', String(i)));
            return all.length;
          });
          assert.equal(count, 4);
          for (let i = 0; i < count; i++) {
            assert.equal(await page.evaluate(reachable, `[data-notice="${i}"]`), null);
          }
          assert.equal(await page.evaluate(reachable, '.server-row.selected'), null);
        }
        assert.deepEqual(errors, []);
        await page.screenshot({ path: join(SCREENSHOTS, `${name}-${width}x${height}.png`), fullPage: true });
        await context.close();
      });
    }
  }
});

describe('looks of states', () => {
  it('fades disabled rows but not the selected one, and greys the plain pill dot', async () => {
    const { page, context } = await harness.open({
      prepare: `${withServers(5)} window.__fakeBackend.connected = true; window.__fakeBackend.message = 'Проверка соединения…';`,
    });
    await page.locator('.status-pill.degraded').waitFor();
    const looks = await page.evaluate(() => {
      const style = (selector) => getComputedStyle(document.querySelector(selector));
      return {
        selected: style('.server-row.selected').opacity,
        other: style('.server-row:not(.selected)').opacity,
        refresh: style('.panel-heading .button').opacity,
        dot: style('.status-pill i').backgroundColor,
        pill: style('.status-pill').backgroundColor,
      };
    });
    assert.deepEqual(looks, {
      selected: '1',
      other: '0.63',
      refresh: '0.52',
      dot: 'rgb(197, 148, 50)',
      pill: 'rgb(255, 240, 216)',
    });
    await page.screenshot({ path: join(SCREENSHOTS, 'degraded-900x680.png') });
    await context.close();
  });

  it('keeps the shadow of a disabled button and drops it only on hover', async () => {
    // Without motion the shadow changes at once.
    const { page, context } = await harness.open({ reducedMotion: true });
    const button = page.locator('.connect-button', { hasText: 'Сначала добавьте подписку' });
    await button.waitFor();
    assert.equal(await button.isDisabled(), true);
    const shadow = () => button.evaluate((element) => getComputedStyle(element).boxShadow);
    assert.equal(await shadow(), 'rgba(0, 0, 0, 0.04) 0px 3px 8px 0px');
    await button.hover({ force: true });
    assert.equal(await shadow(), 'none');
    await context.close();
  });

  it('switches transitions off when reduced motion is asked for', async () => {
    for (const [reducedMotion, expected] of [
      [false, '0.15s'],
      [true, '0s'],
    ]) {
      const { page, context } = await harness.open({ reducedMotion, prepare: withServers(2) });
      await page.locator('.server-row').first().waitFor();
      const duration = await page.evaluate(
        () => getComputedStyle(document.querySelector('.server-row')).transitionDuration.split(',')[0],
      );
      assert.equal(duration, expected);
      await context.close();
    }
  });

  it('keeps a long server name inside its row', async () => {
    const long = 'Очень'.repeat(60);
    const { page, context } = await harness.open({
      width: 760,
      height: 650,
      prepare: `window.__fakeBackend.subscription = { configured: true, skippedServers: 0, selectedServerId: 'server-1', servers: [{ id: 'server-1', name: '${long}', protocol: 'VLESS Reality' }] };`,
    });
    await page.locator('.server-row').first().waitFor();
    const fits = await page.evaluate(() => {
      const row = document.querySelector('.server-row').getBoundingClientRect();
      const list = document.querySelector('.server-list').getBoundingClientRect();
      const title = document.querySelector('.connection-card h2').getBoundingClientRect();
      const card = document.querySelector('.connection-card').getBoundingClientRect();
      return row.right <= list.right + 0.5 && title.right <= card.right + 0.5;
    });
    assert.ok(fits);
    await context.close();
  });

  // A list at its least height, with an offer above the section, at sizes from lower than the
  // window's minimum to the default.
  for (const [width, height] of [
    [700, 560],
    [760, 650],
    [900, 680],
  ]) {
    it(`a search that finds nothing at ${width} x ${height} shows its empty state whole in the list, with nothing to scroll`, async () => {
      const { page, context } = await harness.open({ width, height, prepare: `${withServers(40)} ${OFFER}` });
      await settled(page);
      await page.locator('.search-field input').fill('zzzz');
      await page.locator('.server-list .empty-state').waitFor();
      await page.evaluate(framed);
      const list = page.locator('.server-list');
      const { lines, view, end } = await list.evaluate(textView);
      assert.equal(end, 0);
      assert.ok(lines.length >= 2);
      for (const line of lines) assert.ok(line.top >= view.y - 1 && line.bottom <= view.y + view.height + 1, JSON.stringify({ lines, view }));
      await list.evaluate((element) => element.scrollIntoView({ block: 'nearest' }));
      await list.screenshot({ path: join(SCREENSHOTS, `nothing-found-${width}x${height}.png`) });
      await context.close();
    });
  }
});

// Where each text of a box lies: its lines' boxes, one after another.
function textLines(selector) {
  return [...document.querySelectorAll(selector)].map((element) => {
    const range = document.createRange();
    range.selectNodeContents(element.firstChild ?? element);
    const lines = [...range.getClientRects()].map((r) => ({ top: r.top, left: r.left, right: r.right }));
    return { text: element.textContent, box: element.getBoundingClientRect().toJSON(), lines };
  });
}

describe('short texts at every window size', () => {
  for (const [width, height] of VIEWPORTS.filter(([w]) => w > 620)) {
    for (const [label, prepare] of [
      ['without a subscription', ''],
      ['connected in a per-application mode', `${withServers(3)} ${CONNECTED} localStorage.setItem('tovrin.routingMode', 'bypass');`],
    ]) {
      it(`the card's meta line ${label} at ${width} x ${height} keeps its separator between two texts`, async () => {
        const { page, context } = await harness.open({ width, height, prepare });
        await page.waitForFunction(() => document.querySelector('.connect-button')?.textContent !== 'Обновляю серверы…');
        const [before, dot, after] = await page.evaluate(textLines, '.connection-meta > span');
        assert.equal(dot.text, '·');
        // The separator's line also holds the end of the text before it and the start of the one after.
        assert.equal(dot.lines.length, 1);
        const line = dot.lines[0].top;
        assert.ok(before.lines.some((l) => near(l.top, line) && l.right <= dot.lines[0].left), JSON.stringify([before, dot]));
        assert.ok(near(after.lines[0].top, line) && after.lines[0].left >= dot.lines[0].right, JSON.stringify([dot, after]));
        await context.close();
      });
    }

    it(`each node badge at ${width} x ${height} keeps its text on one line inside one column`, async () => {
      const { page, context } = await harness.open({
        width,
        height,
        prepare: `${withServers(7)} ${backend}.nodeCheckMs = 20;`,
      });
      await page.getByRole('button', { name: 'Проверить все' }).click();
      await page.locator('.node-badge.error').waitFor();
      await page.getByRole('button', { name: 'Проверить все' }).waitFor();
      const badges = await page.evaluate(textLines, '.node-badge');
      const tags = await page.evaluate(() =>
        [...document.querySelectorAll('.protocol-tag')].map((tag) => tag.getBoundingClientRect().right),
      );
      const column = width > 900 ? BADGE_COLUMN.wide : BADGE_COLUMN.narrow;
      assert.ok(badges.some((badge) => badge.text === 'Ошибка проверки'));
      badges.forEach((badge, i) => {
        assert.equal(badge.lines.length, 1, badge.text);
        // Every badge is the column, and its text lies inside it.
        assert.equal(badge.box.width, column, badge.text);
        assert.ok(badge.lines[0].left >= badge.box.left - 0.5 && badge.lines[0].right <= badge.box.right + 0.5, badge.text);
        assert.ok(tags[i] < badge.lines[0].left, `${badge.text} reaches the protocol`);
        // So every row's protocol tag ends where the others do.
        assert.ok(near(tags[i], tags[0], 0.5), `the protocol of ${badge.text} ends at ${tags[i]}, not ${tags[0]}`);
      });
      await context.close();
    });
  }
});

describe('keyboard focus ring', () => {
  // Controls on each kind of surface: the two blues of the connection card, the white sidebar and
  // panel, the pale page.
  for (const [label, prepare, selector] of [
    ['the connect button on the card', withServers(3), '.connect-button'],
    ['the disconnect button on the connected card', `${withServers(3)} ${CONNECTED}`, '.connect-button.disconnect'],
    ['a navigation item', withServers(3), '.nav-item.active'],
    ['a button in a panel', withServers(3), '.panel-heading .button'],
    ['the updates entry', withServers(3), '.update-entry'],
  ]) {
    it(`stands out around ${label}`, async () => {
      const { page, context } = await harness.open({ width: 900, height: 680, prepare });
      await page.locator(selector).waitFor();
      await page.waitForFunction(() => document.querySelector('.connect-button')?.textContent !== 'Обновляю серверы…');
      // The ring shows for a focus that the keyboard moves.
      await page.keyboard.press('Shift');
      const control = page.locator(selector).first();
      await control.focus();
      const counts = await ringAcrossSides(page, control);
      assert.deepEqual(ringGaps(counts), [], JSON.stringify(counts));
      await context.close();
    });
  }
});

describe('import offer from outside', () => {
  const long = `${'a'.repeat(63)}.${'b'.repeat(63)}.${'c'.repeat(63)}.${'d'.repeat(57)}.com`;
  for (const [label, host] of [
    ['a host of 253 characters', long],
    ['an international host', 'пример-очень-длинного-домена.рф'],
    ['its ASCII form', 'xn----7sbbagiodmdj2az2bbh3dh5fh.xn--p1ai'],
  ]) {
    it(`shows ${label} as text inside the panel at 760 x 650`, async () => {
      const { page, context } = await harness.open({
        width: 760,
        height: 650,
        prepare: `${withServers(3)} window.__fakeBackend.pendingOffer = ${JSON.stringify({ id: 'o', host })};`,
      });
      const line = page.locator('.import-offer .offer-host');
      await line.waitFor();
      const m = await page.evaluate(() => {
        const text = document.querySelector('.offer-host').getBoundingClientRect();
        const panel = document.querySelector('.import-offer');
        const box = panel.getBoundingClientRect();
        return {
          inside: text.left >= box.left && text.right <= box.right,
          panelScrollsSideways: panel.scrollWidth > panel.clientWidth,
          pageWidth: document.documentElement.scrollWidth,
        };
      });
      assert.equal(await line.textContent(), `Сайт: ${host}`);
      assert.deepEqual(m, { inside: true, panelScrollsSideways: false, pageWidth: 760 });
      assert.deepEqual(await page.evaluate(overflowing), []);
      await page.screenshot({ path: join(SCREENSHOTS, `offer-host-${label.split(' ').at(-1)}-760x650.png`) });
      await context.close();
    });
  }
});

// What the offer panel shows in each of its states, set up before the page starts and brought
// about through the page where it takes a user's action, with the buttons and notices it must show.
const OFFER = `${backend}.pendingOffer = { id: 'offer-1', host: 'provider.example' };`;
const ACCEPT_FAILURE =
  'Не удалось загрузить подписку. Проверьте ссылку и подключение к интернету.: Could not connect to server';
const WARNING = 'Сначала отключите VPN. После этого можно подтвердить добавление.';
const DISMISS_FAILURE = 'Не удалось закрыть предложение. Попробуйте ещё раз.';
const OFFER_STATES = {
  new: { prepare: OFFER, shows: ['Добавить подписку', 'Отмена'] },
  replace: { prepare: `${withServers(40)} ${OFFER}`, shows: ['Заменить подписку', 'Отмена'] },
  connected: {
    prepare: `${withServers(40)} ${OFFER} ${CONNECTED}`,
    shows: [WARNING, 'Заменить подписку', 'Отмена'],
  },
  busy: {
    prepare: `${withServers(40)} ${OFFER} ${backend}.held.add('accept_import');`,
    press: 'Заменить подписку',
    shows: ['Добавляем…', 'Отмена'],
  },
  failed: {
    prepare: `${withServers(40)} ${OFFER} ${backend}.failNext.accept_import = '${ACCEPT_FAILURE}';`,
    press: 'Заменить подписку',
    shows: ['Заменить подписку', 'Отмена', ACCEPT_FAILURE],
  },
  'connected, dismiss failed': {
    prepare: `${withServers(40)} ${OFFER} ${CONNECTED} ${backend}.failNext.dismiss_import = 'нет';`,
    press: 'Отмена',
    shows: [WARNING, 'Заменить подписку', 'Отмена', DISMISS_FAILURE],
  },
};

// The offer's buttons and notices, each with what stops it being seen and pressed where it is, as
// the window tests' page scripts find it (their shared prelude's `hiddenBy`).
const PRELUDE = readFileSync(join(here, '..', '..', 'src', 'test_hooks', 'page_script_prelude.js'), 'utf8');
const offerControls = `(() => {
  ${PRELUDE}
  return [...document.querySelectorAll('.import-offer button, .import-offer .notice')].map(
    (element) => ({ text: text(element), hidden: hiddenBy(element) }),
  );
})()`;

// Opens the page at `width` x `height` in the offer's state `state` (from `OFFER_STATES`), with its
// buttons and notices shown.
async function openOfferState(width, height, { prepare, press, shows }) {
  const opened = await harness.open({ width, height, prepare });
  const { page } = opened;
  const panel = page.locator('.import-offer');
  await panel.waitFor();
  await settled(page);
  // A click of the page's own, which scrolls nothing into view first.
  if (press) await panel.getByRole('button', { name: press }).dispatchEvent('click');
  await page.waitForFunction((expected) => {
    const seen = [...document.querySelectorAll('.import-offer button, .import-offer .notice')];
    return JSON.stringify(seen.map((e) => e.textContent.trim())) === JSON.stringify(expected);
  }, shows);
  return opened;
}

describe('import offer in every state', () => {
  for (const [width, height] of [
    [760, 650],
    [900, 680],
    [1280, 800],
    [1920, 1080],
  ]) {
    for (const [state, offer] of Object.entries(OFFER_STATES)) {
      it(`${state} at ${width} x ${height} keeps its buttons and answers in view`, async () => {
        const { page, context, errors } = await openOfferState(width, height, offer);
        const controls = await page.evaluate(offerControls);
        assert.deepEqual(controls, offer.shows.map((text) => ({ text, hidden: null })));
        assertOfferSplit(await page.evaluate(measure));
        assert.deepEqual(await page.evaluate(overflowing), []);
        assert.deepEqual(errors, []);
        await page.screenshot({ path: join(SCREENSHOTS, `offer-${state.replace(/\W+/g, '-')}-${width}x${height}.png`) });
        await context.close();
      });
    }
  }

  // Lower than the window's minimum, as with a larger text scale.
  for (const [state, offer] of Object.entries(OFFER_STATES)) {
    it(`${state} at 700 x 560 shows its question's first line and its buttons, and the page is no taller than the window`, async () => {
      const { page, context, errors } = await openOfferState(700, 560, offer);
      await page.evaluate(framed);
      const m = await page.evaluate(() => {
        const drawn = (element, r) => {
          const found = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return found !== null && element.contains(found) && r.top >= 0 && r.bottom <= innerHeight;
        };
        const question = document.querySelector('.import-offer h2');
        const range = document.createRange();
        range.selectNodeContents(question);
        const line = range.getClientRects()[0];
        const view = document.querySelector('.import-offer-body').getBoundingClientRect();
        return {
          question: drawn(question, line) && line.top >= view.top - 0.5 && line.bottom <= view.bottom + 0.5,
          buttons: [...document.querySelectorAll('.import-offer button')].map((b) => drawn(b, b.getBoundingClientRect())),
          tooTall: document.documentElement.scrollHeight - innerHeight,
        };
      });
      assert.deepEqual(m, { question: true, buttons: [true, true], tooTall: 0 });
      assert.deepEqual(errors, []);
      await page.screenshot({ path: join(SCREENSHOTS, `offer-${state.replace(/\W+/g, '-')}-700x560.png`) });
      await context.close();
    });
  }
});

// The lines of text of `box` as drawn, first to last, and its view: the whole pixels of its box
// that show its content, left of a scroll bar.
function textView(box) {
  const rects = [];
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode(); text !== null; text = walker.nextNode()) {
    const range = document.createRange();
    range.selectNodeContents(text);
    rects.push(...range.getClientRects());
  }
  const lines = rects
    .filter((r) => r.width > 0 && r.height > 0)
    .sort((a, b) => a.top - b.top)
    .map((r) => ({ top: r.top, bottom: r.bottom }));
  const r = box.getBoundingClientRect();
  const [left, top] = [Math.ceil(r.left + box.clientLeft), Math.ceil(r.top + box.clientTop)];
  const [right, bottom] = [Math.floor(r.left + box.clientLeft + box.clientWidth), Math.floor(r.top + box.clientTop + box.clientHeight)];
  const view = { x: left, y: top, width: right - left, height: bottom - top };
  return { lines, view, scrollTop: box.scrollTop, end: box.scrollHeight - box.clientHeight };
}

// Whether the pixel row `y` of `shot` shows ink: a pixel that stands out from the box's face,
// away from its rounded corners.
function inkOnRow(shot, y, face) {
  for (let x = 10; x < shot.width - 10; x++) if (contrast(shot.at(x, y), face) >= 1.2) return true;
  return false;
}

// A box of text that scrolls (the `index`th of `selector`, on a face of colour `face`): at every
// scroll position no line is cut through its letters at an edge of its view (its first and last
// pixel rows show no ink), and scrolled to its start its first line, to its end its last line, is
// drawn whole and as it is without the fades.
async function cutLines(page, selector, face, index = 0) {
  const box = page.locator(selector).nth(index);
  const faults = [];
  const { end } = await box.evaluate(textView);
  assert.ok(end > 2, `${selector} does not scroll`);
  for (let top = 0; top <= end; top++) {
    await box.evaluate((element, at) => {
      element.scrollTop = at;
    }, top);
    await page.evaluate(framed);
    const { view } = await box.evaluate(textView);
    const shot = decodePng(await page.screenshot({ clip: view }));
    if (inkOnRow(shot, 0, face)) faults.push(`scrolled to ${top}: a line is cut at the top`);
    if (inkOnRow(shot, shot.height - 1, face)) faults.push(`scrolled to ${top}: a line is cut at the bottom`);
  }
  for (const [at, which] of [
    [0, 'first'],
    [end, 'last'],
  ]) {
    await box.evaluate((element, to) => {
      element.scrollTop = to;
    }, at);
    await page.evaluate(framed);
    const { lines, view } = await box.evaluate(textView);
    const line = which === 'first' ? lines[0] : lines.at(-1);
    if (line.top < view.y - 0.5 || line.bottom > view.y + view.height + 0.5) {
      faults.push(`scrolled to its ${which === 'first' ? 'start' : 'end'}, its ${which} line is not whole`);
      continue;
    }
    const clip = { x: view.x, y: Math.floor(line.top), width: view.width, height: Math.ceil(line.bottom) - Math.floor(line.top) };
    const faded = await page.screenshot({ clip });
    const unveil = await page.addStyleTag({ content: `${selector}::before, ${selector}::after { visibility: hidden !important; }` });
    await page.evaluate(framed);
    const plain = await page.screenshot({ clip });
    await unveil.evaluate((element) => element.remove());
    if (!faded.equals(plain)) faults.push(`scrolled to its ${which === 'first' ? 'start' : 'end'}, its ${which} line is faded`);
  }
  return faults;
}

describe('import offer texts', () => {
  const WHITE = [255, 255, 255];
  for (const [width, height] of [
    [760, 650],
    [900, 680],
  ]) {
    it(`at ${width} x ${height} are cut through no line at either edge wherever they are scrolled, and show their first and last lines whole`, async () => {
      const { page, context } = await harness.open({ width, height, reducedMotion: true, prepare: `${withServers(40)} ${OFFER}` });
      await settled(page);
      assert.deepEqual(await cutLines(page, '.import-offer-body', WHITE), []);
      await context.close();
    });
  }

  it("at 760 x 650 are a stop of the keyboard named by the question, with the page's ring, clear of the texts, and hand the focus to the offer's first button once they no longer scroll", async () => {
    const { page, context, errors } = await harness.open({ width: 760, height: 650, reducedMotion: true, prepare: `${withServers(40)} ${OFFER}` });
    await settled(page);
    const texts = page.getByRole('region', { name: 'Заменить текущую подписку?' });
    assert.equal(await texts.count(), 1);
    await page.keyboard.press('Shift');
    await page.locator('.update-entry').focus();
    await page.keyboard.press('Tab');
    assert.equal(await texts.evaluate((element) => element === document.activeElement && element.matches('.import-offer-body')), true);
    assert.deepEqual(ringGaps(await ringAcrossSides(page, texts, { restore: true })), []);
    // The ring is the page's, and keeps a few pixels from the question above and beside it.
    const room = await texts.evaluate((element) => {
      const style = getComputedStyle(element);
      const ring = element.getBoundingClientRect();
      const offset = parseFloat(style.outlineOffset);
      const range = document.createRange();
      range.selectNodeContents(element.querySelector('h2'));
      const line = range.getClientRects()[0];
      return {
        ring: [style.outlineStyle, style.outlineWidth, style.outlineColor],
        above: Math.floor(line.top - (ring.top - offset)),
        beside: Math.floor(line.left - (ring.left - offset)),
      };
    });
    assert.deepEqual(room.ring, ['solid', '3px', 'rgb(22, 137, 237)']);
    assert.ok(room.above >= 8 && room.beside >= 8, JSON.stringify(room));
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.locator('.import-offer-body:not([tabindex])').waitFor();
    await page.evaluate(framed);
    const now = await page.evaluate(() => [document.activeElement.textContent, document.activeElement.matches(':focus-visible')]);
    assert.deepEqual(now, ['Заменить подписку', true]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});


describe('update popover', () => {
  // The table above covers the wider windows; between 621 and 700 px the popover spans the page.
  for (const [width, height, left, popoverWidth] of [[680, 650, 16, 648]]) {
    it(`${width} x ${height} opens ${left}px from the left`, async () => {
      const { page, context } = await harness.open({ width, height, prepare: withServers(40) });
      await page.locator('.server-row').first().waitFor();
      await page.locator('.update-entry').click();
      const m = await page.evaluate(() => {
        const popover = document.querySelector('.update-popover');
        const r = popover.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return {
          left: r.left,
          below: innerHeight - r.bottom,
          width: r.width,
          onTop: popover.contains(top),
        };
      });
      assert.deepEqual(m, { left, below: width > 700 ? 28 : 16, width: popoverWidth, onTop: true });
      await page.screenshot({ path: join(SCREENSHOTS, `update-popover-${width}x${height}.png`) });
      await context.close();
    });
  }

  it('scrolls long release notes cut through no line, as a stop of the keyboard with its name and the ring', async () => {
    const notes = Array.from({ length: 14 }, (_, i) => `${i + 1}. Исправлена ошибка номер ${i + 1}.`).join('\\n');
    const { page, context } = await harness.open({
      width: 900,
      height: 680,
      reducedMotion: true,
      prepare: `${withServers(3)} ${backend}.update = { ...${backend}.idleUpdate(), phase: 'available', version: '0.3.0', notes: '${notes}' };
        ${backend}.offer = { version: '0.3.0', notes: '${notes}' };`,
    });
    await page.locator('.update-popover').waitFor();
    const box = page.getByRole('region', { name: 'Описание обновления' });
    await box.waitFor();
    assert.deepEqual(await cutLines(page, '.update-notes', [255, 255, 255]), []);
    await page.keyboard.press('Shift');
    await box.focus();
    assert.deepEqual(ringGaps(await ringAcrossSides(page, box)), []);
    await context.close();
  });
});

describe('application picker', () => {
  for (const [width, height] of [
    [760, 650],
    [1280, 800],
  ]) {
    it(`${width} x ${height} keeps the dialog in the window and scrolls the list inside`, async () => {
      const apps = Array.from({ length: 40 }, (_, i) => ({
        name: `Программа с длинным названием номер ${i + 1}`,
        path: `program${i + 1}.exe`,
        processCount: i + 1,
      }));
      const { page, context } = await harness.open({
        width,
        height,
        prepare: `window.__fakeBackend.runningApps = ${JSON.stringify(apps)}; localStorage.setItem('tovrin.routingMode', 'bypass');`,
      });
      await page.getByRole('button', { name: /Маршрутизация/ }).click();
      await page.getByRole('button', { name: 'Выбрать приложения' }).click();
      await page.getByRole('button', { name: 'Другие процессы (40)' }).click();
      const m = await page.evaluate(() => {
        const dialog = document.querySelector('.process-picker').getBoundingClientRect();
        const list = document.querySelector('.app-list');
        const row = document.querySelector('.app-row').getBoundingClientRect();
        return {
          dialogWidth: dialog.width,
          inside: dialog.top >= 0 && dialog.bottom <= innerHeight && dialog.left >= 0 && dialog.right <= innerWidth,
          centred: Math.abs(dialog.left + dialog.width / 2 - innerWidth / 2) <= 1,
          listHeight: list.clientHeight,
          listScrolls: list.scrollHeight > list.clientHeight,
          maxList: innerHeight * 0.42,
          rowFits: row.right <= list.getBoundingClientRect().right + 0.5,
        };
      });
      assert.equal(m.dialogWidth, 560);
      assert.ok(m.inside && m.centred, JSON.stringify(m));
      assert.ok(m.listScrolls && m.listHeight >= 80 && m.listHeight <= m.maxList + 1, JSON.stringify(m));
      assert.ok(m.rowFits);
      await page.screenshot({ path: join(SCREENSHOTS, `picker-all-${width}x${height}.png`) });
      await context.close();
    });
  }
});

// ---------- The page never scrolls ----------

// The window sizes of the audit, from the minimum 760 x 650 and the default 900 x 680 up, with
// pages lower than the window's minimum (as at a larger text scale) and twice the pixel density.
const FRAME_SIZES = [
  { width: 760, height: 650 },
  { width: 900, height: 680 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
  { width: 700, height: 560 },
  { width: 1024, height: 600 },
  { width: 2560, height: 1440 },
  { width: 900, height: 680, scale: 2 },
];

const STATUS_FAILURE = 'Не удалось получить состояние VPN: PowerShell завершился с кодом 1';
const STOP_FAILURE = 'Не удалось остановить VPN: системный контроллер не ответил вовремя';
const DEGRADED = `${backend}.connected = true; ${backend}.message = 'Проверка соединения…';`;
const offerButtons = (page) => page.locator('.import-offer');
const settled = (page) =>
  page.waitForFunction(() => document.querySelector('.connect-button')?.textContent !== 'Обновляю серверы…');

// A failed disconnect on a tunnel whose check is under way: the card's error and warning.
async function failedDisconnect(page) {
  await page.locator('.status-pill.degraded').waitFor();
  await page.evaluate((text) => {
    window.__fakeBackend.failNext.stop_vpn = text;
  }, STOP_FAILURE);
  await page.locator('.connect-button', { hasText: 'Отключить' }).click();
  await page.locator('.workspace > .notice.error', { hasText: STOP_FAILURE }).waitFor();
}

// Then status queries that keep failing: the card's three notices at once.
async function threeNotices(page) {
  await failedDisconnect(page);
  await page.evaluate((text) => {
    window.__fakeBackend.failAlways.vpn_status = text;
  }, STATUS_FAILURE);
  await page.locator('.workspace > .notice.error', { hasText: STATUS_FAILURE }).waitFor({ timeout: 10000 });
}

async function pressInOffer(page, name) {
  await offerButtons(page).getByRole('button', { name }).click();
}

// Every state of every area: each section, each of the card's notices, each state of the offer
// with each of its notices, and the offer over the card's notices.
const FRAME_STATES = {
  'locations': { prepare: withServers(40), ready: settled },
  'locations, no subscription': { prepare: '', ready: settled },
  'routing': {
    prepare: `${withServers(40)} localStorage.setItem('tovrin.routingMode', 'bypass');`,
    section: /Маршрутизация/,
    ready: settled,
  },
  'subscription': {
    prepare: `${withServers(40)} ${backend}.subscription.skippedServers = 3;`,
    section: /Подписка/,
    ready: settled,
  },
  'failed connect': {
    prepare: `${withServers(40)} ${backend}.failNext.start_vpn = '${NOTICE_TEXTS.connect}';`,
    async ready(page) {
      await page.locator('.connect-button', { hasText: 'Подключить' }).click();
      await page.locator('.workspace > .notice.error').waitFor();
      await page.locator('.connect-button', { hasText: 'Подключить' }).waitFor();
    },
  },
  'connection check under way': {
    prepare: `${withServers(40)} ${DEGRADED}`,
    ready: (page) => page.locator('.workspace > .notice.warning').waitFor(),
  },
  'failed disconnect, failed status, unstable': { prepare: `${withServers(40)} ${DEGRADED}`, ready: threeNotices },
  'offer, new': { prepare: OFFER, ready: settled },
  'offer, replace': { prepare: `${withServers(40)} ${OFFER}`, ready: settled },
  'offer, busy': {
    prepare: `${withServers(40)} ${OFFER} ${backend}.held.add('accept_import');`,
    async ready(page) {
      await settled(page);
      await pressInOffer(page, 'Заменить подписку');
      await offerButtons(page).getByRole('button', { name: 'Добавляем…' }).waitFor();
    },
  },
  'offer, failed accept': {
    prepare: `${withServers(40)} ${OFFER} ${backend}.failNext.accept_import = '${ACCEPT_FAILURE}';`,
    async ready(page) {
      await settled(page);
      await pressInOffer(page, 'Заменить подписку');
      await page.locator('.import-offer .notice.error').waitFor();
    },
  },
  'offer, failed accept, routing': {
    prepare: `${withServers(40)} ${OFFER} ${backend}.failNext.accept_import = '${ACCEPT_FAILURE}';
      localStorage.setItem('tovrin.routingMode', 'selected');`,
    section: /Маршрутизация/,
    async ready(page) {
      await settled(page);
      await pressInOffer(page, 'Заменить подписку');
      await page.locator('.import-offer .notice.error').waitFor();
    },
  },
  'offer, failed dismiss, subscription': {
    prepare: `${withServers(40)} ${OFFER} ${backend}.failNext.dismiss_import = 'нет';`,
    section: /Подписка/,
    async ready(page) {
      await settled(page);
      await pressInOffer(page, 'Отмена');
      await page.locator('.import-offer .notice.error').waitFor();
    },
  },
  'offer while connected, failed dismiss': {
    prepare: `${withServers(40)} ${OFFER} ${CONNECTED} ${backend}.failNext.dismiss_import = 'нет';`,
    async ready(page) {
      await page.locator('.connect-button', { hasText: 'Отключить' }).waitFor();
      await pressInOffer(page, 'Отмена');
      await page.locator('.import-offer .notice.error').waitFor();
    },
  },
  'offer while the connection check is under way': {
    prepare: `${withServers(40)} ${OFFER} ${DEGRADED}`,
    ready: (page) => page.locator('.workspace > .notice.warning').waitFor(),
  },
  'offer while the connection check is under way, failed dismiss': {
    prepare: `${withServers(40)} ${OFFER} ${DEGRADED} ${backend}.failNext.dismiss_import = 'нет';`,
    async ready(page) {
      await page.locator('.workspace > .notice.warning').waitFor();
      await pressInOffer(page, 'Отмена');
      await page.locator('.import-offer .notice.error').waitFor();
    },
  },
  'offer over the three notices of the card': { prepare: `${withServers(40)} ${OFFER} ${DEGRADED}`, ready: threeNotices },
};

// What the page's frame shows, measured as the browser drew it: whether the document scrolls, each
// part that must stay in view that is not drawn where it stands (the element found at its centre is
// another), and each box that scrolls for a pixel or two.
function frameFaults() {
  const faults = [];
  const root = document.documentElement;
  if (root.scrollHeight > innerHeight) faults.push(`the page is ${root.scrollHeight - innerHeight}px too tall`);
  if (root.scrollWidth > innerWidth) faults.push(`the page is ${root.scrollWidth - innerWidth}px too wide`);
  const mustShow = [
    '.topbar h1',
    '.status-pill',
    '.connect-button',
    '.workspace > .notice',
    '.import-offer button',
    '.import-offer .notice',
    '.workspace-footer > span',
  ];
  for (const selector of mustShow) {
    document.querySelectorAll(selector).forEach((element, i) => {
      const r = element.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const found = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? document.elementFromPoint(x, y) : null;
      if (!found || !element.contains(found)) {
        faults.push(`${selector} #${i} ("${element.textContent.trim().slice(0, 30)}") is not drawn at its place`);
      }
    });
  }
  // A notice gives way to nothing but a lack of room: while the section's panel still has room of
  // its own, every notice shows its whole text.
  const panel = document.querySelector('.workspace > .panel:not(.import-offer)');
  document.querySelectorAll('.notice').forEach((notice, i) => {
    if (notice.scrollHeight > notice.clientHeight && panel && panel.clientHeight > 0) {
      faults.push(`notice #${i} is cut by ${notice.scrollHeight - notice.clientHeight}px while the panel keeps ${panel.clientHeight}px`);
    }
  });
  for (const element of document.querySelectorAll('*')) {
    const overflow = getComputedStyle(element).overflowY;
    if (overflow !== 'auto' && overflow !== 'scroll') continue;
    const hidden = element.scrollHeight - element.clientHeight;
    if (hidden > 0 && hidden <= 2) faults.push(`${element.className} scrolls for ${hidden}px`);
  }
  return faults;
}

// The room of the section's panel: its box in whole pixels, and whether the first line of its
// heading stands whole inside the part of the panel that shows its content.
function sectionRoom() {
  const panel = document.querySelector('.workspace > .panel:not(.import-offer)');
  if (panel === null) return null;
  const box = panel.getBoundingClientRect();
  const heading = panel.querySelector('h2');
  const range = document.createRange();
  range.selectNodeContents(heading);
  const line = range.getClientRects()[0];
  const inner = box.top + panel.clientTop;
  const found = document.elementFromPoint(line.left + line.width / 2, line.top + line.height / 2);
  return {
    shown: found !== null && heading.contains(found),
    x: Math.floor(box.left),
    y: Math.floor(box.top),
    width: Math.ceil(box.right) - Math.floor(box.left),
    height: Math.ceil(box.bottom) - Math.floor(box.top),
    useful: line.top >= inner - 0.5 && line.bottom <= inner + panel.clientHeight + 0.5,
  };
}

// A section's panel with no room for the first line of its heading draws nothing at all: no border,
// no scroll bar, no sliver of its face. Every pixel of its box is the page's background. With room
// for that line, it shows it.
async function sliverFault(page) {
  const room = await page.evaluate(sectionRoom);
  if (room === null) return null;
  const { shown, useful, ...clip } = room;
  if (useful && !shown) return `the section's panel, ${clip.height}px high, hides its heading`;
  if (useful || clip.width <= 0 || clip.height <= 0) return null;
  const shot = decodePng(await page.screenshot({ clip }));
  const background = [0xf3, 0xf8, 0xfe];
  let drawn = 0;
  for (let y = 0; y < shot.height; y++) {
    for (let x = 0; x < shot.width; x++) {
      if (shot.at(x, y).some((c, i) => Math.abs(c - background[i]) > 2)) drawn++;
    }
  }
  return drawn === 0 ? null : `the section's panel, ${clip.height}px high, draws ${drawn} pixels without room for its heading`;
}

describe('the page never scrolls', () => {
  for (const [state, { prepare, section, ready }] of Object.entries(FRAME_STATES)) {
    it(`${state}, at every window size`, async () => {
      const faults = [];
      for (const scale of [1, 2]) {
        const sizes = FRAME_SIZES.filter((size) => (size.scale ?? 1) === scale);
        const { page, context, errors } = await harness.open({ ...sizes[0], scale, prepare });
        if (section) await page.getByRole('button', { name: section }).click();
        await ready(page);
        for (const { width, height } of sizes) {
          await page.setViewportSize({ width, height });
          await page.evaluate(framed);
          const sliver = await sliverFault(page);
          for (const fault of [...(await page.evaluate(frameFaults)), ...(sliver ? [sliver] : [])]) {
            faults.push(`${width} x ${height} @${scale}: ${fault}`);
          }
        }
        assert.deepEqual(errors, []);
        if (state.startsWith('offer over')) {
          for (const [width, height] of [
            [760, 650],
            [700, 560],
          ]) {
            await page.setViewportSize({ width, height });
            await page.evaluate(framed);
            const name = `frame-${state.replace(/\W+/g, '-')}-${width}x${height}@${scale}.png`;
            await page.screenshot({ path: join(SCREENSHOTS, name) });
          }
        }
        await context.close();
      }
      assert.deepEqual(faults, []);
    });
  }
});

describe('keyboard focus ring on list rows', () => {
  const apps = Array.from({ length: 40 }, (_, i) => ({
    name: `Программа ${i + 1}`,
    path: `program${i + 1}.exe`,
    processCount: 1,
  }));
  const LISTS = {
    'server list': {
      prepare: withServers(40),
      async open(page) {
        await settled(page);
      },
      rows: '.server-list .server-row',
    },
    'application picker': {
      prepare: `${backend}.runningApps = ${JSON.stringify(apps)}; localStorage.setItem('tovrin.routingMode', 'bypass');`,
      async open(page) {
        await settled(page);
        await page.getByRole('button', { name: /Маршрутизация/ }).click();
        await page.getByRole('button', { name: 'Выбрать приложения' }).click();
        await page.getByRole('button', { name: 'Другие процессы (40)' }).click();
      },
      rows: '.app-list .app-row',
    },
  };
  for (const [list, { prepare, open, rows }] of Object.entries(LISTS)) {
    it(`is drawn on four sides of a row of the ${list}, at its top and at its bottom`, async () => {
      const { page, context } = await harness.open({ width: 900, height: 680, prepare });
      await open(page);
      const seen = {};
      for (const [where, row] of [
        ['first row', page.locator(rows).first()],
        ['last row', page.locator(rows).last()],
      ]) {
        await page.keyboard.press('Shift');
        await row.focus();
        seen[where] = ringGaps(await ringAcrossSides(page, row));
      }
      // The list scrolls, and the last row was brought into view at its bottom.
      assert.ok(await page.locator(rows).first().evaluate((row) => row.parentElement.scrollTop > 0));
      assert.deepEqual(seen, { 'first row': [], 'last row': [] });
      await context.close();
    });
  }
});

describe('scroll bars', () => {
  it('are drawn as a user sees them, taking their width from the list they scroll', async () => {
    const { page, context } = await harness.open({ width: 900, height: 680, prepare: withServers(40) });
    await settled(page);
    const list = page.locator('.server-list');
    const m = await list.evaluate((element) => {
      const r = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      const borders = parseFloat(style.borderLeftWidth) + parseFloat(style.borderRightWidth);
      return {
        scrolls: element.scrollHeight > element.clientHeight,
        bar: element.offsetWidth - element.clientWidth - borders,
        right: r.right,
        top: r.top,
        height: r.height,
        row: element.querySelector('.server-row').getBoundingClientRect().right,
      };
    });
    assert.ok(m.scrolls, JSON.stringify(m));
    assert.ok(m.bar >= 8, `the scroll bar takes ${m.bar}px`);
    // The rows end before the bar.
    assert.ok(m.row <= m.right - m.bar + 0.5, JSON.stringify(m));
    const strip = decodePng(
      await page.screenshot({ clip: { x: Math.ceil(m.right - m.bar), y: Math.ceil(m.top), width: Math.floor(m.bar), height: Math.floor(m.height) } }),
    );
    // The thumb is drawn, darker than anything around it in the panel.
    let thumb = 0;
    for (let y = 0; y < strip.height; y++) {
      for (let x = 0; x < strip.width; x++) if (strip.at(x, y).every((c) => c < 200)) thumb += 1;
    }
    assert.ok(thumb >= strip.width * 4, `${thumb} of ${strip.width * strip.height} pixels are the thumb's`);
    await context.close();
  });
});

// Every control that takes the keyboard focus, with where its ring would be drawn (the outline
// around it, or inside it for an inset one; around a search field for its input), and the
// nearest box around it that would clip that ring: one that cuts off what passes its edges,
// measured in that box's own scrolled content, so that scrolling does not count as clipping.
function clippedRings() {
  const out = [];
  const controls = document.querySelectorAll('button:not(:disabled), input:not(:disabled), [tabindex]:not([tabindex="-1"])');
  for (const control of controls) {
    const r = control.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || control.closest('[inert]')) continue;
    const ring = control.matches('.search-field input') ? control.closest('.search-field') : control;
    control.focus({ preventScroll: true });
    const style = getComputedStyle(ring);
    const width = parseFloat(style.outlineWidth) || 0;
    const offset = parseFloat(style.outlineOffset) || 0;
    const reach = offset >= 0 ? offset + width : Math.max(0, offset + width);
    control.blur();
    const box = ring.getBoundingClientRect();
    for (let up = ring.parentElement; up && up !== document.documentElement; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
      const outer = up.getBoundingClientRect();
      const left = outer.left + up.clientLeft - up.scrollLeft;
      const top = outer.top + up.clientTop - up.scrollTop;
      const sides = {
        left: box.left - reach - left,
        right: left + Math.max(up.clientWidth, up.scrollWidth) - (box.right + reach),
        top: box.top - reach - top,
        bottom: top + up.scrollHeight - (box.bottom + reach),
      };
      const cut = Object.entries(sides).filter(([, room]) => room < -0.5).map(([side]) => side);
      if (cut.length) {
        out.push(`${control.tagName.toLowerCase()}.${control.className} "${control.textContent.trim().slice(0, 20)}" cut on ${cut.join(', ')} by ${up.className}`);
      }
      // The nearest such box is the one the control scrolls in; the boxes around that one see it
      // only through it.
      break;
    }
  }
  return out;
}

describe('keyboard focus ring of every control', () => {
  const apps = Array.from({ length: 12 }, (_, i) => ({ name: `Программа ${i + 1}`, path: `program${i + 1}.exe`, processCount: 1 }));
  const SCREENS = {
    'locations with an offer': { prepare: `${withServers(40)} ${OFFER}` },
    'locations without a subscription': { prepare: '' },
    'routing': { prepare: `${withServers(3)} localStorage.setItem('tovrin.routingMode', 'bypass');`, section: /Маршрутизация/ },
    'subscription': { prepare: withServers(3), section: /Подписка/ },
    'the application picker': {
      prepare: `${backend}.runningApps = ${JSON.stringify(apps)}; localStorage.setItem('tovrin.routingMode', 'bypass');`,
      section: /Маршрутизация/,
      async open(page) {
        await page.getByRole('button', { name: 'Выбрать приложения' }).click();
        await page.getByRole('button', { name: 'Другие процессы (12)' }).click();
      },
    },
    'the link dialog': {
      prepare: withServers(3),
      section: /Подписка/,
      open: (page) => page.getByRole('button', { name: 'Заменить подписку' }).click(),
    },
    'the update popover': {
      prepare: `${withServers(3)} ${backend}.update = { ...${backend}.idleUpdate(), phase: 'available', version: '0.3.0', notes: 'Быстрее.' };`,
      open: (page) => page.locator('.update-popover').waitFor(),
    },
  };
  for (const [screen, { prepare, section, open }] of Object.entries(SCREENS)) {
    it(`is not cut off by a box around it: ${screen}, at 760 x 650 and 1280 x 800`, async () => {
      const { page, context } = await harness.open({ width: 760, height: 650, prepare });
      await settled(page);
      if (section) await page.getByRole('button', { name: section }).click();
      if (open) await open(page);
      await page.keyboard.press('Shift');
      const faults = [];
      for (const [width, height] of [
        [760, 650],
        [1280, 800],
      ]) {
        await page.setViewportSize({ width, height });
        await page.evaluate(framed);
        for (const fault of await page.evaluate(clippedRings)) faults.push(`${width} x ${height}: ${fault}`);
      }
      assert.deepEqual(faults, []);
      await context.close();
    });
  }
});

// What has the keyboard focus, as a user hears it, and whether it is a control or a box of text
// with a reason to be a stop: one that scrolls text hidden from view, named for a screen reader.
function focusStop() {
  const element = document.activeElement;
  if (element === null || element === document.body) return null;
  const labelledBy = element.getAttribute('aria-labelledby');
  const label = element.getAttribute('aria-label') || (labelledBy && document.getElementById(labelledBy)?.textContent);
  if (element.matches('button, input')) {
    return { name: label || element.textContent.trim().slice(0, 40) || element.getAttribute('placeholder'), reason: 'control' };
  }
  const scrolls = element.tabIndex === 0 && element.scrollHeight > element.clientHeight;
  return { name: label || element.className, reason: scrolls && label ? 'scrolls its text' : 'none' };
}

// Tab from the page's first control to its end, with the ring of every stop measured where Tab
// brought it into view.
async function tabStops(page) {
  const stops = [];
  await page.keyboard.press('Shift');
  await page.locator('.app-shell button').first().focus();
  for (let stop = await page.evaluate(focusStop); stop !== null; stop = await page.evaluate(focusStop)) {
    // A search field draws the ring of its input.
    const ring = (await page.evaluateHandle(() => document.activeElement.closest('.search-field') ?? document.activeElement)).asElement();
    stops.push({ ...stop, gaps: ringGaps(await ringAcrossSides(page, ring, { restore: true })) });
    await ring.dispose();
    assert.ok(stops.length < 200, 'Tab goes round without end');
    await page.keyboard.press('Tab');
  }
  return stops;
}

describe('keyboard focus ring at every Tab stop', () => {
  const SCREENS = {
    'locations': { prepare: withServers(40) },
    'routing with "Выбранные напрямую"': {
      prepare: `${withServers(40)} localStorage.setItem('tovrin.routingMode', 'bypass');`,
      section: /Маршрутизация/,
    },
    'subscription': { prepare: withServers(40), section: /Подписка/ },
  };
  const SIZES = [
    [900, 680],
    [700, 560],
  ];
  for (const [screen, { prepare, section }] of Object.entries(SCREENS)) {
    for (const offer of [false, true]) {
      for (const [width, height] of SIZES) {
        it(`${screen}${offer ? ' with an offer' : ''} at ${width} x ${height}: every stop is drawn whole, and has a reason to be one`, async () => {
          const { page, context, errors } = await harness.open({
            width,
            height,
            reducedMotion: true,
            prepare: `${prepare} ${offer ? OFFER : ''}`,
          });
          await settled(page);
          if (section) await page.getByRole('button', { name: section }).click();
          if (offer) await page.locator('.import-offer').waitFor();
          const stops = await tabStops(page);
          const faults = stops.filter((stop) => stop.gaps.length > 0 || stop.reason === 'none');
          // From the navigation through the card's button to the section's last control.
          assert.deepEqual(
            [stops[0].name, stops.some((stop) => stop.name === 'Подключить')],
            ['◉Подключение', true],
            JSON.stringify(stops),
          );
          assert.deepEqual(faults, []);
          assert.deepEqual(errors, []);
          await context.close();
        });
      }
    }
  }
});

// The gaps down the workspace's column from the card, each between the bottom of one part and the
// top of the next, and whether its spacing gives way.
function columnGaps() {
  const workspace = document.querySelector('.workspace');
  const parts = [...workspace.querySelectorAll(':scope > .connection-card, :scope > .notice')];
  const gaps = parts.slice(1).map((part, i) => Math.round(part.getBoundingClientRect().top - parts[i].getBoundingClientRect().bottom));
  return { gaps, close: workspace.classList.contains('close-spacing') };
}

describe('spacing of the column', () => {
  const FAILED_CONNECT = `${withServers(40)} ${backend}.failNext.start_vpn = '${NOTICE_TEXTS.connect}';`;
  it('at 900 x 680 keeps 35px between the card and a notice', async () => {
    const { page, context } = await harness.open({ width: 900, height: 680, prepare: FAILED_CONNECT });
    await settled(page);
    await page.locator('.connect-button').click();
    await page.locator('.workspace > .notice.error').waitFor();
    await page.evaluate(framed);
    assert.deepEqual(await page.evaluate(columnGaps), { gaps: [35], close: false });
    await context.close();
  });

  it('at 900 x 680 keeps 35px between the card and a notice, and 24px between two notices', async () => {
    const { page, context } = await harness.open({ width: 900, height: 680, prepare: `${withServers(40)} ${DEGRADED}` });
    await failedDisconnect(page);
    await page.locator('.workspace > .notice.warning').waitFor();
    await page.evaluate(framed);
    assert.deepEqual(await page.evaluate(columnGaps), { gaps: [35, 24], close: false });
    await context.close();
  });

  // Crowded states, in windows from lower than the minimum to large: the spacing gives way exactly
  // where the column would not fit with it inside the workspace's padding (everything else that
  // gives way having given all it has), and is back wherever it fits; the page is never taller
  // than the window.
  const CROWDED = {
    'three notices': { prepare: `${withServers(40)} ${DEGRADED}`, ready: threeNotices, givesWay: false },
    'an offer whose dismissal failed over three notices': {
      givesWay: true,
      prepare: `${withServers(40)} ${OFFER} ${DEGRADED} ${backend}.failNext.dismiss_import = 'нет';`,
      async ready(page) {
        await threeNotices(page);
        await pressInOffer(page, 'Отмена');
        await page.locator('.import-offer .notice.error').waitFor();
      },
    },
  };
  const crowded = CROWDED['an offer whose dismissal failed over three notices'];
  for (const [state, { prepare, ready, givesWay }] of Object.entries(CROWDED)) {
    it(`with ${state} gives way only where the column does not fit otherwise, and comes back with room`, async () => {
      const { page, context, errors } = await harness.open({ width: 760, height: 650, prepare });
      await ready(page);
      const seen = [];
      const faults = [];
      for (const height of [650, 560, 600, 680, 720, 760, 800, 700, 650]) {
        for (let h = height; h < height + 40 && h <= 800; h += 8) {
          await page.setViewportSize({ width: 760, height: h });
          await page.evaluate(framed);
          await page.evaluate(framed);
          const m = await page.evaluate(() => {
            const workspace = document.querySelector('.workspace');
            const footer = workspace.querySelector('.workspace-footer');
            // How far the column reaches into the workspace's bottom padding.
            const over = () => {
              const style = getComputedStyle(workspace);
              const end = workspace.getBoundingClientRect().bottom - parseFloat(style.borderBottomWidth) - parseFloat(style.paddingBottom);
              return Math.round(footer.getBoundingClientRect().bottom + parseFloat(getComputedStyle(footer).marginBottom) - end);
            };
            const close = workspace.classList.contains('close-spacing');
            const now = { over: over(), tall: document.documentElement.scrollHeight - innerHeight };
            // The column as it would be with the other spacing.
            workspace.classList.toggle('close-spacing');
            const other = over();
            workspace.classList.toggle('close-spacing');
            return { close, now, other };
          });
          seen.push(m.close);
          if (m.now.tall > 0) faults.push(`${h}: the page is ${m.now.tall}px too tall`);
          if (m.close && m.other <= 0) faults.push(`${h}: the spacing gives way where it fits`);
          if (!m.close && m.now.over > 0) faults.push(`${h}: the spacing stands where it does not fit`);
        }
      }
      assert.deepEqual(faults, []);
      // Where it gives way at all, it comes back too.
      assert.deepEqual([seen.includes(true), seen.includes(false)], [givesWay, true]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it('at 700 x 560 gives the notices that give way their text to scroll, cut through no line, as stops of the keyboard named by their text', async () => {
    const { page, context, errors } = await harness.open({ width: 700, height: 560, reducedMotion: true, prepare: crowded.prepare });
    await crowded.ready(page);
    await page.evaluate(framed);
    const notices = await page.evaluate(() =>
      [...document.querySelectorAll('.workspace > .notice')].map((notice) => ({
        stop: notice.tabIndex === 0,
        scrolls: notice.scrollHeight > notice.clientHeight,
        role: notice.getAttribute('role'),
        name: notice.getAttribute('aria-label'),
        text: notice.textContent,
        face: getComputedStyle(notice).backgroundColor.match(/\d+/g).map(Number),
      })),
    );
    assert.ok(notices.some((notice) => notice.stop), JSON.stringify(notices));
    const faults = [];
    for (const [i, notice] of notices.entries()) {
      if (notice.stop !== notice.scrolls) faults.push(`notice #${i} scrolls: ${notice.scrolls}, is a stop: ${notice.stop}`);
      if (!notice.stop) continue;
      if (notice.name !== notice.text || notice.role === null) faults.push(`notice #${i} is named ${notice.name} as ${notice.role}`);
      for (const fault of await cutLines(page, '.workspace > .notice', notice.face, i)) faults.push(`notice #${i}: ${fault}`);
      await page.keyboard.press('Shift');
      const box = page.locator('.workspace > .notice').nth(i);
      await box.focus();
      const gaps = ringGaps(await ringAcrossSides(page, box));
      if (gaps.length > 0) faults.push(`notice #${i}: no ring on ${gaps.join(', ')}`);
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('keyboard focus ring on held controls', () => {
  // Controls that keep the focus while the command they sent runs, on the blue card and on white:
  // how to get there, the command held, the control, and the key that presses it.
  const HELD = {
    'the connect button': { prepare: withServers(3), command: 'start_vpn', control: '.connect-button', key: 'Enter' },
    'the disconnect button': { prepare: `${withServers(3)} ${CONNECTED}`, command: 'stop_vpn', control: '.connect-button', key: ' ' },
    'a server row': { prepare: withServers(3), command: 'select_server', control: '.server-row:nth-child(2)', key: ' ' },
    '"↻ Обновить"': { prepare: withServers(3), command: 'refresh_subscription', control: '.panel-heading .button', key: 'Enter' },
    '"Обновить серверы"': {
      prepare: withServers(3),
      section: /Подписка/,
      command: 'refresh_subscription',
      control: '.subscription-actions .button.primary',
      key: 'Enter',
    },
    "the offer's accept": {
      prepare: `${withServers(3)} ${OFFER}`,
      command: 'accept_import',
      control: '.import-offer .button.primary',
      key: 'Enter',
    },
    '"Проверить обновления"': {
      prepare: withServers(3),
      popover: true,
      command: 'check_update',
      control: '.update-actions button',
      key: 'Enter',
    },
  };
  for (const [name, { prepare, section, popover, command, control, key }] of Object.entries(HELD)) {
    it(`stands out on four sides of ${name} while it waits`, async () => {
      const { page, context } = await harness.open({ width: 900, height: 680, reducedMotion: true, prepare });
      await settled(page);
      await page.evaluate((held) => window.__fakeBackend.held.add(held), command);
      if (section) await page.getByRole('button', { name: section }).click();
      if (popover) await page.getByRole('button', { name: 'Обновления приложения' }).click();
      await page.locator(`${control}:not([disabled])`).first().waitFor();
      await page.keyboard.press('Shift');
      await page.locator(control).first().focus();
      await page.keyboard.press(key);
      const held = page.locator('[aria-disabled="true"]');
      await held.waitFor();
      assert.equal(await held.evaluate((element) => element === document.activeElement), true);
      assert.deepEqual(ringGaps(await ringAcrossSides(page, held)), []);
      await context.close();
    });
  }

  it('stands out on four sides of "Отмена" of the install confirmation opened with the mouse', async () => {
    const { page, context } = await harness.open({
      width: 900,
      height: 680,
      reducedMotion: true,
      prepare: `${withServers(3)} ${backend}.update = { ...${backend}.idleUpdate(), phase: 'ready', version: '0.3.0', notes: 'Быстрее.' };`,
    });
    await settled(page);
    const install = page.locator('.update-actions button:not([disabled]):not([aria-disabled])', { hasText: 'Установить обновление' });
    await install.waitFor();
    await install.click();
    const cancel = page.locator('.update-confirm').getByRole('button', { name: 'Отмена' });
    await cancel.waitFor();
    assert.equal(await cancel.evaluate((element) => element === document.activeElement), true);
    assert.deepEqual(ringGaps(await ringAcrossSides(page, cancel)), []);
    await context.close();
  });
});

