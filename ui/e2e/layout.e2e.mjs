import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { SCREENSHOTS, startHarness } from './harness.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const withServers = (count) =>
  `window.__fakeBackend.subscription = window.__fakeBackend.view(${count});`;

// Geometry of the frame as the browser laid it out.
function measure() {
  const box = (selector) => {
    const element = document.querySelector(selector);
    return element ? element.getBoundingClientRect().toJSON() : null;
  };
  const list = document.querySelector('.server-list');
  const shown = (selector) => {
    const element = document.querySelector(selector);
    return element !== null && getComputedStyle(element).display !== 'none';
  };
  return {
    innerWidth,
    innerHeight,
    scrollWidth: document.documentElement.scrollWidth,
    scrollHeight: document.documentElement.scrollHeight,
    sidebar: box('.sidebar'),
    workspace: box('.workspace'),
    footer: box('.workspace-footer'),
    panel: box('.panel'),
    list: list && {
      ...list.getBoundingClientRect().toJSON(),
      scrollHeight: list.scrollHeight,
      clientHeight: list.clientHeight,
    },
    taglineShown: shown('.wordmark small'),
    symbolShown: shown('.connection-symbol'),
    emptyIconShown: shown('.subscription-empty-state .empty-icon'),
    cardMinHeight: getComputedStyle(document.querySelector('.connection-card')).minHeight,
    badgeWidth: document.querySelector('.node-badge')?.getBoundingClientRect().width ?? null,
  };
}

// Every element of the workspace stays inside the window.
function overflowing() {
  const out = [];
  for (const element of document.querySelectorAll('.app-shell *')) {
    const r = element.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (element.closest('.server-list') && element !== document.querySelector('.server-list')) continue;
    if (r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5 || r.left < -0.5) {
      out.push(`${element.tagName.toLowerCase()}.${element.className}`);
    }
  }
  return out;
}

describe('layout with 40 servers', () => {
  for (const [width, height, sidebar] of [
    [760, 650, 175],
    [800, 650, 175],
    [900, 680, 216],
    [1000, 760, 216],
    [1280, 800, 216],
  ]) {
    it(`${width} x ${height}`, async () => {
      const { page, context } = await harness.open({ width, height, prepare: withServers(40) });
      await page.locator('.server-row').first().waitFor();
      await page.locator('.connect-button', { hasText: 'Подключить' }).waitFor();
      const m = await page.evaluate(measure);
      assert.equal(m.sidebar.width, sidebar);
      assert.equal(m.workspace.left, sidebar);
      assert.ok(m.scrollHeight <= m.innerHeight, `page scrolls: ${m.scrollHeight} > ${m.innerHeight}`);
      assert.ok(m.scrollWidth <= m.innerWidth, `page is too wide: ${m.scrollWidth}`);
      assert.deepEqual(await page.evaluate(overflowing), []);
      // Only the server list scrolls, inside its panel, and keeps a usable height.
      assert.ok(m.list.scrollHeight > m.list.clientHeight, 'the list does not scroll');
      assert.ok(m.list.height >= 70, `the list is ${m.list.height}px high`);
      assert.ok(m.list.bottom <= m.panel.bottom);
      assert.ok(m.footer.bottom <= m.innerHeight);
      assert.equal(m.taglineShown, width > 850);
      assert.equal(m.symbolShown, width > 850);
      assert.equal(m.badgeWidth, width > 900 ? 104 : 90);
      await page.screenshot({ path: join(SCREENSHOTS, `servers-${width}x${height}.png`) });
      await context.close();
    });
  }
});

describe('layout without a subscription', () => {
  for (const [width, height, compact] of [
    [760, 650, true],
    [900, 680, true],
    [1000, 760, false],
    [1280, 800, false],
  ]) {
    it(`${width} x ${height} ${compact ? 'uses' : 'does not use'} the compact empty state`, async () => {
      const { page, context } = await harness.open({ width, height });
      await page.locator('.subscription-empty-state').waitFor();
      await page.locator('.connect-button', { hasText: 'Сначала добавьте подписку' }).waitFor();
      const m = await page.evaluate(measure);
      assert.equal(m.cardMinHeight, compact ? '104px' : '128px');
      assert.equal(m.emptyIconShown, !compact);
      assert.ok(m.scrollHeight <= m.innerHeight, `page scrolls: ${m.scrollHeight} > ${m.innerHeight}`);
      assert.deepEqual(await page.evaluate(overflowing), []);
      await page.screenshot({ path: join(SCREENSHOTS, `empty-${width}x${height}.png`) });
      await context.close();
    });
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

describe('update popover', () => {
  for (const [width, height, left, popoverWidth] of [
    [900, 680, 228, 410],
    [800, 650, 228, 410],
    [680, 650, 16, 648],
  ]) {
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
