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

describe('connection', () => {
  it('connects and disconnects', async () => {
    const { page, context, errors } = await harness.open({ prepare: configured(3) });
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

// Waits until the first element of `locator` reads exactly `text`.
async function assertText(locator, text, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let seen;
  while (Date.now() < deadline) {
    seen = (await locator.first().textContent({ timeout })).trim();
    if (seen === text) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.equal(seen, text);
}
