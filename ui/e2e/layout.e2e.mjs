import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { SCREENSHOTS, startHarness } from './harness.mjs';
import { decodePng, framed, ringAcrossSides, ringGaps } from './pixels.mjs';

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

describe('import offer in every state', () => {
  for (const [width, height] of [
    [760, 650],
    [900, 680],
    [1280, 800],
    [1920, 1080],
  ]) {
    for (const [state, { prepare, press, shows }] of Object.entries(OFFER_STATES)) {
      it(`${state} at ${width} x ${height} keeps its buttons and answers in view`, async () => {
        const { page, context, errors } = await harness.open({ width, height, prepare });
        const panel = page.locator('.import-offer');
        await panel.waitFor();
        await page.waitForFunction(
          () => document.querySelector('.connect-button')?.textContent !== 'Обновляю серверы…',
        );
        // A click of the page's own, which scrolls nothing into view first.
        if (press) await panel.getByRole('button', { name: press }).dispatchEvent('click');
        await page.waitForFunction((expected) => {
          const seen = [...document.querySelectorAll('.import-offer button, .import-offer .notice')];
          return JSON.stringify(seen.map((e) => e.textContent.trim())) === JSON.stringify(expected);
        }, shows);
        const controls = await page.evaluate(offerControls);
        assert.deepEqual(controls, shows.map((text) => ({ text, hidden: null })));
        assertOfferSplit(await page.evaluate(measure));
        assert.deepEqual(await page.evaluate(overflowing), []);
        assert.deepEqual(errors, []);
        await page.screenshot({ path: join(SCREENSHOTS, `offer-${state.replace(/\W+/g, '-')}-${width}x${height}.png`) });
        await context.close();
      });
    }
  }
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

// A failed disconnect, then status queries that keep failing, on a tunnel whose check is under way:
// the card's three notices at once.
async function threeNotices(page) {
  await page.locator('.status-pill.degraded').waitFor();
  await page.evaluate((text) => {
    window.__fakeBackend.failNext.stop_vpn = text;
  }, STOP_FAILURE);
  await page.locator('.connect-button', { hasText: 'Отключить' }).click();
  await page.locator('.workspace > .notice.error', { hasText: STOP_FAILURE }).waitFor();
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
// around it, or inside it for an inset one; a search field's own box for its input), and the
// nearest box around it that would clip that ring: one that cuts off what passes its edges,
// measured in that box's own scrolled content, so that scrolling does not count as clipping.
function clippedRings() {
  const out = [];
  const controls = document.querySelectorAll('button:not(:disabled), input:not(:disabled), [tabindex]:not([tabindex="-1"])');
  for (const control of controls) {
    const r = control.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || control.closest('[inert]')) continue;
    let ring = control;
    let reach = 0;
    if (control.matches('.search-field input')) {
      ring = control.closest('.search-field');
      reach = 2;
    } else {
      control.focus({ preventScroll: true });
      const style = getComputedStyle(control);
      const width = parseFloat(style.outlineWidth) || 0;
      const offset = parseFloat(style.outlineOffset) || 0;
      reach = offset >= 0 ? offset + width : Math.max(0, offset + width);
      control.blur();
    }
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
