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

// Back-end set-ups, run in the page before its script.
const configured = (count) => `window.__fakeBackend.subscription = window.__fakeBackend.view(${count});`;

async function shot(page, name) {
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), fullPage: true });
}

async function commands(page) {
  return page.evaluate(() => window.__fakeBackend.calls.map((c) => c.command));
}

// Records, at every animation frame (just before the browser paints it), what the frame shows,
// and whether the invitation to add a subscription was ever in the document.
const recordFrames = `
  window.__frames = [];
  window.__invitationEver = false;
  const sample = () => {
    const shell = document.querySelector('.app-shell');
    if (shell !== null && getComputedStyle(shell).visibility !== 'hidden') {
      window.__frames.push({
        invitation: document.querySelector('.subscription-empty-state') !== null,
        rows: document.querySelectorAll('.server-row').length,
      });
    }
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
  new MutationObserver(() => {
    if (document.querySelector('.subscription-empty-state') !== null) window.__invitationEver = true;
  }).observe(document, { subtree: true, childList: true });
`;

describe('start-up with a stored subscription', () => {
  for (const held of [false, true]) {
    it(held ? 'shows a neutral page while the subscription is not yet read, never the invitation'
            : 'paints the servers in its first frame', async () => {
      const { page, context, errors } = await harness.open({
        prepare: `${configured(3)} ${recordFrames}
          ${held ? "window.__fakeBackend.held.add('get_subscription');" : ''}`,
      });
      if (held) {
        await page.waitForFunction(() => window.__frames.length >= 5);
        await assertText(page.locator('.connect-button'), 'Обновляю серверы…');
        assert.equal(await page.locator('.servers-panel').count(), 1);
        await page.evaluate(() => window.__fakeBackend.release('get_subscription'));
      }
      await page.waitForFunction(() => window.__frames.some((f) => f.rows === 3));
      const frames = await page.evaluate(() => window.__frames);
      assert.deepEqual(frames.filter((f) => f.invitation), []);
      assert.equal(await page.evaluate(() => window.__invitationEver), false);
      // Held: the neutral frames come first; answered at once: the very first frame has the rows.
      assert.equal(frames[0].rows, held ? 0 : 3);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

// Records, at every animation frame, whether the card shows the connected state and whether it
// shows the session clock.
const recordCardFrames = `
  window.__cardFrames = [];
  const sample = () => {
    const card = document.querySelector('.connection-card');
    if (card !== null) {
      window.__cardFrames.push({
        connected: card.classList.contains('is-connected'),
        clock: card.querySelector('.session-time') !== null,
      });
    }
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);
`;

describe('connection', () => {
  // The session clock comes and goes in the same frame as the connected card: a frame that shows
  // a disconnected card with the clock (or a connected one without it) is a fault a user sees, and
  // a check of the page made during that frame reads it.
  it('connects and disconnects', async () => {
    const { page, context, errors } = await harness.open({ prepare: `${configured(3)} ${recordCardFrames}` });
    const button = page.locator('.connect-button');
    const pill = page.getByRole('status');
    await assertText(button, 'Подключить');
    await page.evaluate(() => window.__fakeBackend.held.add('start_vpn'));
    await button.click();
    await assertText(pill, 'Подключение…');
    await assertText(button, 'Подождите…');
    assert.equal(await button.isDisabled(), true);
    await page.evaluate(() => window.__fakeBackend.release('start_vpn'));
    await assertText(pill, 'Подключено');
    await assertText(button, 'Отключить');
    assert.match(await page.locator('.connection-card').getAttribute('class'), /is-connected/);
    await page.locator('.session-time').waitFor();
    const start = await page.evaluate(() =>
      window.__fakeBackend.calls.find((c) => c.command === 'start_vpn').args,
    );
    assert.deepEqual(start, { mode: 'system', selectedPaths: ['chrome.exe'] });
    await shot(page, 'connected-900x680');
    await button.click();
    await assertText(pill, 'Не подключено');
    await assertText(button, 'Подключить');
    assert.equal(await page.locator('.session-time').count(), 0);
    // The frame that draws the disconnected card comes after its text is in the page, later on a
    // busy machine.
    await page.waitForFunction(() => window.__cardFrames.at(-1)?.connected === false);
    const frames = await page.evaluate(() => window.__cardFrames);
    assert.ok(frames.some((f) => f.connected), JSON.stringify(frames));
    assert.deepEqual(frames.filter((f) => f.connected !== f.clock), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows a failed connect and then the polled status', async () => {
    const { page, context } = await harness.open({
      prepare: `${configured(3)} window.__fakeBackend.failNext.start_vpn = 'Профиль не прошёл проверку ядром. Обновите подписку.';`,
    });
    await assertText(page.locator('.connect-button'), 'Подключить');
    await page.locator('.connect-button').click();
    await assertText(page.getByRole('alert'), 'Профиль не прошёл проверку ядром. Обновите подписку.');
    await assertText(page.locator('.connect-button'), 'Подключить');
    await context.close();
  });
});

describe('subscription', () => {
  it('adds a link in the dialog and shows its servers', async () => {
    const { page, context } = await harness.open({ width: 1280, height: 800 });
    await page.getByRole('button', { name: 'У меня уже есть подписка' }).click();
    const field = page.getByLabel('Ссылка подписки');
    await field.fill('https://provider.test/wrong');
    await page.getByRole('button', { name: 'Добавить', exact: true }).click();
    await assertText(page.locator('.subscription-dialog .notice.error'), 'Некорректная ссылка подписки');
    await field.fill('  https://provider.test/sub/abc ');
    await shot(page, 'link-dialog-1280x800');
    await field.press('Enter');
    await page.locator('.subscription-dialog').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.server-row').count(), 40);
    await assertText(page.locator('.panel-heading p'), '40 подключений в вашей подписке');
    const sent = await page.evaluate(() =>
      window.__fakeBackend.calls.filter((c) => c.command === 'import_subscription').map((c) => c.args),
    );
    assert.deepEqual(sent, [
      { subscriptionUrl: 'https://provider.test/wrong' },
      { subscriptionUrl: 'https://provider.test/sub/abc' },
    ]);
    await context.close();
  });

  it('searches, filters and selects', async () => {
    const { page, context } = await harness.open({ prepare: configured(40) });
    await assertText(page.locator('.connect-button'), 'Подключить');
    await page.getByLabel('Поиск серверов').fill('TOKYO');
    assert.equal(await page.locator('.server-row').count(), 4);
    await page.getByRole('button', { name: 'XHTTP', exact: true }).click();
    const names = await page.locator('.server-copy strong').allTextContents();
    assert.deepEqual(names, ['Tokyo 8', 'Tokyo 38']);
    await page.locator('.server-row', { hasText: 'Tokyo 38' }).click();
    await assertText(page.locator('.connection-card h2'), 'Tokyo 38');
    await assertText(page.locator('.server-row.selected .server-copy small'), 'Выбрано для подключения');
    await page.getByRole('button', { name: 'Hysteria2', exact: true }).click();
    assert.deepEqual(await page.locator('.server-copy strong').allTextContents(), ['Tokyo 18']);
    await page.getByLabel('Поиск серверов').fill('tokyo 3');
    await page.locator('.server-list .empty-state').waitFor();
    assert.deepEqual(
      (await commands(page)).filter((c) => c === 'select_server'),
      ['select_server'],
    );
    await context.close();
  });
});

describe('import offers', () => {
  it('shows an announced offer within a second, with its site, and accepting it replaces the subscription', async () => {
    const { page, context, errors } = await harness.open({ prepare: configured(3) });
    await assertText(page.locator('.connect-button'), 'Подключить');
    await page.getByRole('button', { name: /Маршрутизация/ }).click();
    const offered = Date.now();
    await page.evaluate(() => window.__fakeBackend.offerFrom('provider.example'));
    const panel = page.getByRole('region', { name: 'Добавление подписки из браузера' });
    await panel.waitFor({ timeout: 1000 });
    assert.ok(Date.now() - offered < 1000);
    await assertText(panel.locator('h2'), 'Заменить текущую подписку?');
    await assertText(panel.locator('.offer-host'), 'Сайт: provider.example');
    await shot(page, 'offer-routing-900x680');
    await panel.getByRole('button', { name: 'Заменить подписку' }).click();
    await panel.waitFor({ state: 'detached' });
    await assertText(page.locator('h1'), 'Подключение');
    assert.equal(await page.locator('.server-row').count(), 40);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('finds an offer made without the event, and dismisses it', async () => {
    const { page, context } = await harness.open({ prepare: configured(3) });
    await assertText(page.locator('.connect-button'), 'Подключить');
    // No event: the poll every second finds it.
    await page.evaluate(() => {
      window.__fakeBackend.pendingOffer = { id: 'offer-1', host: 'xn--e1afmkfd.xn--p1ai' };
    });
    const panel = page.locator('.import-offer');
    await assertText(panel.locator('.offer-host'), 'Сайт: xn--e1afmkfd.xn--p1ai');
    await panel.getByRole('button', { name: 'Отмена' }).click();
    await panel.waitFor({ state: 'detached' });
    const dismissed = await page.evaluate(() =>
      window.__fakeBackend.calls.filter((c) => c.command === 'dismiss_import').map((c) => c.args),
    );
    assert.deepEqual(dismissed, [{ id: 'offer-1' }]);
    await context.close();
  });
});

describe('routing', () => {
  it('chooses a mode and applications, connects with them and keeps them after a reload', async () => {
    const { page, context, errors } = await harness.open({ prepare: configured(3) });
    await assertText(page.locator('.connect-button'), 'Подключить');
    await page.getByRole('button', { name: /Маршрутизация/ }).click();
    await page.getByRole('button', { name: /^Выбранные через VPN/ }).click();
    await page.getByRole('button', { name: 'Выбрать приложения' }).click();
    const picker = page.getByRole('dialog', { name: 'Приложения и процессы' });
    await picker.locator('.app-row').first().waitFor();
    assert.deepEqual(await picker.locator('.app-row strong').allTextContents(), [
      'Discord',
      'Google Chrome',
      'Microsoft Edge',
      'Mozilla Firefox',
      'Telegram',
    ]);
    await picker.getByRole('button', { name: /^Telegram/ }).click();
    await picker.getByRole('button', { name: 'Другие процессы (2)' }).click();
    await picker.getByLabel('Поиск приложений').fill('sla');
    await picker.getByRole('button', { name: /^Slack/ }).click();
    await assertText(picker.locator('.picker-footer span'), 'Выбрано: 3');
    await picker.getByLabel('Поиск приложений').fill('');
    await shot(page, 'picker-900x680');
    await picker.getByRole('button', { name: 'Готово' }).click();
    assert.deepEqual(await page.locator('.app-chip').allTextContents(), ['Google Chrome', 'Telegram', 'Slack']);
    await shot(page, 'routing-900x680');
    await page.locator('.connect-button').click();
    await assertText(page.locator('.connect-button'), 'Отключить');
    const start = await page.evaluate(() =>
      window.__fakeBackend.calls.find((c) => c.command === 'start_vpn').args,
    );
    assert.deepEqual(start, { mode: 'selected', selectedPaths: ['chrome.exe', 'Telegram.exe', 'Slack.exe'] });
    assert.equal(await page.locator('.routing-option').first().isDisabled(), true);

    // A reload starts the page anew; the mode and the applications come back from storage.
    await page.reload();
    await page.getByRole('button', { name: /Маршрутизация/ }).click();
    await assertText(page.locator('.routing-option.selected strong'), 'Выбранные через VPN');
    await assertText(page.locator('.workspace-footer span').first(), 'Выбранные через VPN');
    assert.deepEqual(await page.locator('.app-chip').allTextContents(), ['Google Chrome', 'Telegram', 'Slack']);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('node checks', () => {
  it('checks every server with live progress, and the results turn stale after five minutes', async () => {
    const { page, context, errors } = await harness.open({ prepare: configured(7), clock: true });
    await assertText(page.locator('.connect-button'), 'Подключить');
    const progress = page.locator('.node-check-tools [role="status"]');
    await assertText(progress, 'Доступность и задержка');
    await page.getByRole('button', { name: 'Проверить все' }).click();
    await assertText(page.getByRole('button', { name: 'Остановить проверку' }), 'Остановить проверку');
    await assertText(progress, /^Проверено [0-6] из 7$/);
    assert.equal(await page.locator('.connect-button').isDisabled(), true);
    await assertText(progress, 'Доступность и задержка', 20000);
    const badges = await page.locator('.node-badge').allTextContents();
    assert.equal(badges.length, 7);
    assert.match(badges[0], /^\d+ мс$/);
    assert.equal(badges[4], 'Нет ответа');
    assert.equal(badges[6], 'Ошибка проверки');
    assert.match(await page.locator('.node-badge').first().getAttribute('title'), / Проверено в \d\d:\d\d:\d\d\.$/);
    await shot(page, 'node-checks-900x680');
    await page.clock.fastForward('05:02');
    await page.locator('.node-badge.stale').first().waitFor();
    assert.equal(await page.locator('.node-badge.stale').count(), 7);
    await assertText(page.locator('.node-badge small').first(), 'Проверить снова');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('stops a run: the servers not checked read as unchecked', async () => {
    const { page, context } = await harness.open({
      prepare: `${configured(9)} window.__fakeBackend.nodeCheckMs = 700;`,
    });
    await assertText(page.locator('.connect-button'), 'Подключить');
    await page.getByRole('button', { name: 'Проверить все' }).click();
    await assertText(page.locator('.node-badge').first(), 'Проверяем…');
    await page.getByRole('button', { name: 'Остановить проверку' }).click();
    await assertText(page.getByRole('button', { name: /^(Проверить все|Остановить проверку)$/ }), 'Проверить все');
    const badges = await page.locator('.node-badge').allTextContents();
    assert.deepEqual(badges.slice(3), Array(6).fill('Не проверено'));
    await context.close();
  });
});

describe('updates', () => {
  const offer = `window.__fakeBackend.offer = { version: '0.3.0', notes: 'Быстрее подключение.\\n<b>Исправлены</b> ошибки.' };`;

  it('finds an update by itself, downloads it with progress and installs it', async () => {
    const { page, context, errors } = await harness.open({
      prepare: `${configured(3)} ${offer} window.__fakeBackend.downloadEveryMs = 600;`,
    });
    // The check 5 s after start finds the update and opens the popover.
    const popover = page.locator('.update-popover');
    await popover.waitFor({ timeout: 15000 });
    await assertText(page.locator('.update-entry'), 'Доступна версия 0.3.0');
    await assertText(popover.locator('h3'), 'Tovrin VPN 0.3.0');
    assert.equal(await popover.locator('.update-notes').textContent(), 'Быстрее подключение.\n<b>Исправлены</b> ошибки.');
    assert.equal(await popover.locator('.update-notes b').count(), 0);
    await shot(page, 'update-available-900x680');
    await popover.getByRole('button', { name: 'Обновить приложение' }).click();
    await assertText(popover.getByRole('status'), /^Загружаем: [0-4]\.0 МБ из 5\.0 МБ$/);
    await shot(page, 'update-downloading-900x680');
    await assertText(popover.locator('p').nth(1), 'Пакет скачан, подпись проверена. Настройки и подписка сохранятся.');
    await popover.getByRole('button', { name: 'Установить обновление' }).click();
    await popover.getByRole('button', { name: 'Установить и перезапустить' }).click();
    await assertText(popover.getByRole('status'), 'Завершаем VPN и устанавливаем обновление…');
    assert.equal(await page.locator('.workspace').getAttribute('inert'), '');
    // Nothing in the workspace takes a click or the keyboard focus; the navigation still works.
    const button = await page.locator('.connect-button').boundingBox();
    await page.mouse.click(button.x + button.width / 2, button.y + button.height / 2);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.closest('.workspace') === null), true);
    }
    await page.getByRole('button', { name: /Подписка/ }).click();
    await assertText(page.locator('h1'), 'Ваша подписка');
    await shot(page, 'update-installing-900x680');
    const sent = await commands(page);
    assert.equal(sent.filter((c) => c === 'install_update').length, 1);
    assert.equal(sent.includes('start_vpn'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('ignores a click aimed at the cancel that lands just after the download has ended', async () => {
    const { page, context, errors } = await harness.open({ prepare: `${configured(3)} ${offer}` });
    const popover = page.locator('.update-popover');
    await popover.getByRole('button', { name: 'Обновить приложение' }).click({ timeout: 15000 });
    const cancel = popover.getByRole('button', { name: 'Отменить загрузку' });
    const box = await cancel.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // The moment the button reads "Установить обновление" the click lands.
    await page.waitForFunction(
      () => document.querySelector('.update-actions .button')?.textContent === 'Установить обновление',
      null,
      { polling: 'raf', timeout: 15000 },
    );
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForTimeout(100);
    assert.equal(await popover.locator('.update-confirm').count(), 0);
    // Once it has stood for a moment it opens the confirmation.
    await page.waitForTimeout(700);
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await popover.locator('.update-confirm').waitFor();
    const sent = await commands(page);
    assert.equal(sent.includes('cancel_update'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('gives the workspace back when the install fails', async () => {
    const { page, context } = await harness.open({
      prepare: `${offer} Object.assign(window.__fakeBackend, { downloadEveryMs: 20, installFailure: 'Не удалось установить обновление. Попробуйте ещё раз.' });`,
    });
    const popover = page.locator('.update-popover');
    await popover.getByRole('button', { name: 'Обновить приложение' }).click({ timeout: 15000 });
    await popover.getByRole('button', { name: 'Установить обновление' }).click();
    await popover.getByRole('button', { name: 'Установить и перезапустить' }).click();
    await assertText(popover.locator('.update-error'), 'Не удалось установить обновление. Попробуйте ещё раз.');
    assert.equal(await page.locator('.workspace').getAttribute('inert'), null);
    await popover.getByRole('button', { name: 'Установить обновление' }).waitFor();
    await context.close();
  });
});

// Waits until the first element of `locator` reads exactly `text`, or matches it when a pattern.
async function assertText(locator, text, timeout = 10000) {
  const deadline = Date.now() + timeout;
  const fits = (seen) => (text instanceof RegExp ? text.test(seen) : seen === text);
  let seen;
  while (Date.now() < deadline) {
    seen = (await locator.first().textContent({ timeout })).trim();
    if (fits(seen)) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  if (text instanceof RegExp) assert.match(seen, text);
  else assert.equal(seen, text);
}
