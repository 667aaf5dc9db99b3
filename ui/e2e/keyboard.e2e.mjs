// The page as a keyboard user meets it, in Chromium: where Tab and Escape take the focus, and
// where the focus goes when a dialog closes or a control it was on is disabled.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { SCREENSHOTS, startHarness } from './harness.mjs';
import { decodePng } from './pixels.mjs';

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const backend = 'window.__fakeBackend';
const withServers = (count) => `${backend}.subscription = ${backend}.view(${count});`;
const READY_UPDATE = `${backend}.update = { ...${backend}.idleUpdate(), phase: 'ready', version: '0.3.0',
  notes: 'Быстрее подключение.' };`;

// What has the focus: the control's name as a user hears it, and the dialog or group it is in.
function focused() {
  const element = document.activeElement;
  if (element === null || element === document.body) return { name: 'body', within: null };
  const name =
    element.getAttribute('aria-label') || element.textContent.trim() || element.getAttribute('placeholder') || element.tagName;
  const holder = element.closest('[role="dialog"], [role="group"], .update-popover, .sidebar, .workspace');
  return { name, within: holder?.getAttribute('aria-label') || holder?.getAttribute('aria-labelledby') || holder?.className };
}

async function startPage(prepare, size = {}) {
  const opened = await harness.open({ prepare, ...size });
  await opened.page.waitForFunction(
    () => document.querySelector('.connect-button')?.textContent !== 'Обновляю серверы…',
  );
  return opened;
}

// Puts the keyboard focus on the control named `name` and presses Enter on it, as a user who
// reached it with Tab would.
async function pressWithKeyboard(page, name) {
  await page.keyboard.press('Shift');
  await page.getByRole('button', { name, exact: true }).focus();
  await page.keyboard.press('Enter');
}

// The focus after each of `count` presses of `key`.
async function walk(page, key, count) {
  const seen = [];
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(key);
    seen.push(await page.evaluate(focused));
  }
  return seen;
}

// The dialogs and the install confirmation: how each opens, where the focus starts, the round
// that Tab makes through its controls, and what Escape leaves.
const HOLDERS = [
  {
    name: 'the link dialog',
    prepare: '',
    async open(page) {
      await pressWithKeyboard(page, 'У меня уже есть подписка');
      await page.keyboard.type('https://provider.test/wrong');
    },
    within: 'subscription-title',
    first: 'https://…',
    round: ['Добавить', 'Закрыть', 'https://…'],
    opener: 'У меня уже есть подписка',
  },
  {
    name: 'the application picker',
    prepare: `${withServers(3)} localStorage.setItem('tovrin.routingMode', 'selected');`,
    async open(page) {
      await page.getByRole('button', { name: /Маршрутизация/ }).click();
      await pressWithKeyboard(page, 'Выбрать приложения');
      await page.locator('.app-row').first().waitFor();
    },
    within: 'process-picker-title',
    first: 'Поиск приложений',
    round: [
      '↻',
      'Discord4 процесса',
      'Google Chrome12 процессов',
      'MEMicrosoft Edge3 процесса',
      'MFMozilla Firefox21 процесс',
      'Telegram1 процесс',
      'Другие процессы (2)',
      'Готово',
      'Закрыть',
      'Поиск приложений',
    ],
    opener: 'Выбрать приложения',
  },
  {
    name: 'the install confirmation',
    prepare: `${withServers(3)} ${READY_UPDATE}`,
    async open(page) {
      await page.locator('.update-popover').waitFor();
      // The install button takes presses once it has stood for a moment.
      await page.waitForFunction(() =>
        [...document.querySelectorAll('.update-actions button')].some(
          (b) => b.textContent === 'Установить обновление' && !b.hasAttribute('aria-disabled'),
        ),
      );
      await pressWithKeyboard(page, 'Установить обновление');
    },
    within: 'Подтверждение установки',
    first: 'Отмена',
    round: ['Установить и перезапустить', 'Отмена'],
    opener: 'Установить обновление',
  },
];

describe('dialogs keep the keyboard', () => {
  for (const holder of HOLDERS) {
    it(`${holder.name}: Tab and Shift+Tab go round it, Escape closes it and the focus returns`, async () => {
      const { page, context, errors } = await startPage(holder.prepare);
      await holder.open(page);
      assert.deepEqual(await page.evaluate(focused), { name: holder.first, within: holder.within });
      const n = holder.round.length;
      const forward = await walk(page, 'Tab', 2 * n);
      assert.deepEqual(
        forward,
        [...holder.round, ...holder.round].map((name) => ({ name, within: holder.within })),
      );
      const backward = await walk(page, 'Shift+Tab', 2 * n);
      const reversed = [...holder.round].reverse().slice(1).concat(holder.round.at(-1));
      assert.deepEqual(
        backward,
        [...reversed, ...reversed].map((name) => ({ name, within: holder.within })),
      );
      await page.keyboard.press('Escape');
      await page.locator(`[aria-labelledby="${holder.within}"], [aria-label="${holder.within}"]`).waitFor({ state: 'detached' });
      assert.equal((await page.evaluate(focused)).name, holder.opener);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it('of two that stand at once, the one opened last keeps the keyboard', async () => {
    const { page, context } = await startPage(READY_UPDATE);
    await HOLDERS[2].open(page);
    // The confirmation does not cover the page: the link dialog can open over it.
    await page.getByRole('button', { name: 'У меня уже есть подписка' }).click();
    await page.locator('.subscription-dialog').waitFor();
    const seen = await walk(page, 'Tab', 4);
    assert.deepEqual(seen.map((f) => f.within), Array(4).fill('subscription-title'));
    await page.keyboard.press('Escape');
    await page.locator('.subscription-dialog').waitFor({ state: 'detached' });
    // The focus is back on the dialog's opener, and the confirmation, which is not modal and
    // still stands, leaves it alone: Tab goes on through the page.
    assert.equal(await page.locator('.update-confirm').count(), 1);
    assert.equal((await page.evaluate(focused)).name, 'У меня уже есть подписка');
    const after = await walk(page, 'Shift+Tab', 2);
    assert.deepEqual(after.map((f) => f.name), ['Личный кабинет', 'Оформить подписку']);
    await context.close();
  });

  it('a focus that fell out of a dialog comes back in at the next Tab', async () => {
    const { page, context } = await startPage('');
    await pressWithKeyboard(page, 'У меня уже есть подписка');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Tab');
    assert.deepEqual(await page.evaluate(focused), { name: 'Закрыть', within: 'subscription-title' });
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Shift+Tab');
    // The add button is disabled while the field is empty.
    assert.deepEqual(await page.evaluate(focused), { name: 'https://…', within: 'subscription-title' });
    await context.close();
  });
});

describe('Escape', () => {
  it('closes the update popover and gives the focus back to its entry button', async () => {
    const { page, context } = await startPage(withServers(3));
    await pressWithKeyboard(page, 'Обновления приложения');
    await page.locator('.update-popover').waitFor();
    await page.keyboard.press('Tab');
    assert.equal((await page.evaluate(focused)).within, 'Обновления приложения');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.update-popover') !== null), true);
    await page.keyboard.press('Escape');
    await page.locator('.update-popover').waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(focused), { name: 'Обновления приложения', within: 'sidebar' });
    await context.close();
  });

  it('closes one layer at a time: the confirmation, then the popover', async () => {
    const { page, context } = await startPage(`${withServers(3)} ${READY_UPDATE}`);
    await HOLDERS[2].open(page);
    await page.keyboard.press('Escape');
    await page.locator('.update-confirm').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.update-popover').count(), 1);
    assert.equal((await page.evaluate(focused)).name, 'Установить обновление');
    await page.keyboard.press('Escape');
    await page.locator('.update-popover').waitFor({ state: 'detached' });
    assert.equal((await page.evaluate(focused)).name, 'Доступна версия 0.3.0');
    await context.close();
  });

  it('in the link dialog over the open popover closes the dialog alone', async () => {
    const { page, context } = await startPage('');
    await page.getByRole('button', { name: 'Обновления приложения' }).click();
    await page.locator('.update-popover').waitFor();
    await pressWithKeyboard(page, 'У меня уже есть подписка');
    await page.locator('.subscription-dialog').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.subscription-dialog').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.update-popover').count(), 1);
    assert.equal((await page.evaluate(focused)).name, 'У меня уже есть подписка');
    await context.close();
  });
});

describe('the link dialog', () => {
  it('after a failed import has the focus back in the field, with the link as typed', async () => {
    const { page, context } = await startPage(`${backend}.delays.import_subscription = 300;`);
    await pressWithKeyboard(page, 'У меня уже есть подписка');
    await page.keyboard.type('https://provider.test/wrong');
    await page.keyboard.press('Enter');
    // While the import runs the field takes no input and keeps the focus.
    await page.locator('.subscription-field input[aria-disabled="true"][readonly]').waitFor();
    assert.deepEqual(await page.evaluate(focused), { name: 'https://…', within: 'subscription-title' });
    await page.locator('.subscription-dialog .notice.error').waitFor();
    assert.deepEqual(await page.evaluate(focused), { name: 'https://…', within: 'subscription-title' });
    assert.equal(await page.locator('.subscription-field input').inputValue(), 'https://provider.test/wrong');
    // Typing goes on in the field.
    await page.keyboard.press('Backspace');
    assert.equal(await page.locator('.subscription-field input').inputValue(), 'https://provider.test/wron');
    await context.close();
  });

  // The opener "У меня уже есть подписка" stands in the invitation that the server list replaces.
  it('after a successful import gives the focus to the first control of its opener\'s panel', async () => {
    const { page, context } = await startPage('');
    await pressWithKeyboard(page, 'У меня уже есть подписка');
    await page.keyboard.type('https://provider.test/sub/abc');
    await page.keyboard.press('Enter');
    await page.locator('.subscription-dialog').waitFor({ state: 'detached' });
    await page.locator('.server-row').first().waitFor();
    assert.deepEqual(await page.evaluate(focused), { name: '↻ Обновить', within: 'workspace' });
    await context.close();
  });
});

// Where the focus is, and whether it is on the element marked as the one pressed.
function focusNow() {
  const element = document.activeElement;
  const same = element instanceof HTMLElement && element.dataset.pressed === 'yes';
  if (element === null || element === document.body) return { name: 'body', same };
  const name =
    element.getAttribute('aria-label') || element.textContent.trim() || element.getAttribute('placeholder') || element.tagName;
  return { name, same };
}

// Lets the page draw what it has received.
const redrawn = (page) =>
  page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 30))));

const OFFER = `${backend}.pendingOffer = { id: 'offer-1', host: 'provider.test' };`;
const AVAILABLE_UPDATE = `${backend}.update = { ...${backend}.idleUpdate(), phase: 'available',
  version: '0.3.0', notes: 'Быстрее подключение.' };
  ${backend}.offer = { version: '0.3.0', notes: 'Быстрее подключение.' };`;
const text = (page, selector, wanted) =>
  page.waitForFunction(
    ([s, t]) => [...document.querySelectorAll(s)].some((e) => e.textContent.trim() === t),
    [selector, wanted],
  );
const shown = (page, selector) => page.locator(selector).first().waitFor();
const gone = (page, selector) => page.locator(selector).waitFor({ state: 'detached' });
const button = (page, name, within = 'body') =>
  page.locator(within).getByRole('button', { name, exact: true });

// Each control that a press disables or takes away, the command that the press sends, how to see
// that its answer (or its failure) has been applied, and where the focus is then: on the control
// pressed ('same') or on the control named.
const PRESSES = [
  {
    name: '"Подключить"',
    prepare: withServers(3),
    command: 'start_vpn',
    key: 'Enter',
    control: (page) => page.locator('.connect-button'),
    settled: {
      ok: (page) => text(page, '.connect-button', 'Отключить'),
      error: async (page) => {
        await shown(page, '.connection-card ~ .notice.error');
        await text(page, '.connect-button', 'Подключить');
      },
    },
    to: { ok: 'same', error: 'same' },
  },
  {
    name: '"Отключить"',
    prepare: `${withServers(3)} ${backend}.connected = true; ${backend}.message = 'Подключено';`,
    setup: (page) => text(page, '.connect-button', 'Отключить'),
    command: 'stop_vpn',
    key: ' ',
    control: (page) => page.locator('.connect-button'),
    settled: {
      ok: (page) => text(page, '.connect-button', 'Подключить'),
      error: async (page) => {
        await shown(page, '.connection-card ~ .notice.error');
        await text(page, '.connect-button', 'Отключить');
      },
    },
    to: { ok: 'same', error: 'same' },
  },
  {
    name: 'a server row',
    prepare: withServers(3),
    command: 'select_server',
    key: ' ',
    control: (page) => page.locator('.server-row').nth(1),
    settled: {
      ok: (page) => shown(page, '.server-row.selected:nth-child(2):not([aria-disabled])'),
      error: (page) => shown(page, '.servers-panel .notice.error'),
    },
    to: { ok: 'same', error: 'same' },
  },
  {
    name: '"↻ Обновить"',
    prepare: withServers(3),
    command: 'refresh_subscription',
    key: 'Enter',
    control: (page) => button(page, '↻ Обновить'),
    settled: {
      ok: (page) => text(page, '.panel-heading button', '↻ Обновить'),
      error: (page) => shown(page, '.servers-panel .notice.error'),
    },
    to: { ok: 'same', error: 'same' },
  },
  {
    name: '"Обновить серверы"',
    prepare: withServers(3),
    setup: (page) => page.getByRole('button', { name: /Подписка/ }).click(),
    command: 'refresh_subscription',
    key: ' ',
    control: (page) => button(page, 'Обновить серверы'),
    settled: {
      ok: (page) => text(page, '.subscription-actions .button.primary', 'Обновить серверы'),
      error: (page) => shown(page, '.subscription-panel .notice.error'),
    },
    to: { ok: 'same', error: 'same' },
  },
  {
    name: "the offer's accept",
    prepare: `${withServers(3)} ${OFFER}`,
    command: 'accept_import',
    key: 'Enter',
    control: (page) => button(page, 'Заменить подписку', '.import-offer'),
    settled: {
      ok: (page) => gone(page, '.import-offer'),
      error: (page) => shown(page, '.import-offer .notice.error'),
    },
    // The offer is gone: the connection card's button is the next control.
    to: { ok: 'Подключить', error: 'same' },
  },
  {
    name: 'the offer\'s "Отмена"',
    prepare: `${withServers(3)} ${OFFER}`,
    command: 'dismiss_import',
    key: ' ',
    control: (page) => button(page, 'Отмена', '.import-offer'),
    settled: {
      ok: (page) => gone(page, '.import-offer'),
      error: (page) => shown(page, '.import-offer .notice.error'),
    },
    to: { ok: 'Подключить', error: 'same' },
  },
  {
    name: '"Проверить обновления"',
    prepare: withServers(3),
    setup: async (page) => {
      await button(page, 'Обновления приложения').click();
      await shown(page, '.update-actions button:nth-child(1):not([disabled])');
    },
    command: 'check_update',
    key: 'Enter',
    control: (page) => button(page, 'Проверить обновления'),
    settled: {
      ok: (page) => text(page, '.update-popover [role="status"]', 'У вас актуальная версия.'),
      error: (page) => shown(page, '.update-error'),
    },
    to: { ok: 'same', error: 'same' },
  },
  {
    name: '"Обновить приложение"',
    prepare: `${withServers(3)} ${AVAILABLE_UPDATE}`,
    command: 'download_update',
    key: ' ',
    control: (page) => button(page, 'Обновить приложение'),
    settled: {
      ok: (page) => text(page, '.update-actions button', 'Установить обновление'),
      error: (page) => shown(page, '.update-error'),
    },
    // While the download runs the focus is on "Отменить загрузку", which becomes the install
    // button when it ends.
    to: { ok: 'Установить обновление', error: 'same' },
  },
  {
    // No poll sees the download: the install button comes at once, guarded for a moment.
    name: '"Обновить приложение" with a download that ends at once',
    prepare: `${withServers(3)} ${AVAILABLE_UPDATE} ${backend}.packageSize = ${backend}.downloadChunk;
      ${backend}.downloadEveryMs = 1;`,
    command: 'download_update',
    key: 'Enter',
    control: (page) => button(page, 'Обновить приложение'),
    settled: {
      ok: (page) => text(page, '.update-actions button', 'Установить обновление'),
      error: (page) => shown(page, '.update-error'),
    },
    to: { ok: 'Установить обновление', error: 'same' },
  },
  {
    name: '"Отменить загрузку"',
    prepare: `${withServers(3)} ${AVAILABLE_UPDATE} ${backend}.packageSize = 20 * 1048576;`,
    setup: async (page) => {
      await button(page, 'Обновить приложение').click();
      await button(page, 'Отменить загрузку').waitFor();
    },
    command: 'cancel_update',
    key: 'Enter',
    control: (page) => button(page, 'Отменить загрузку'),
    settled: {
      ok: (page) => shown(page, '.update-actions .button.primary:not([disabled])'),
      error: (page) => shown(page, '.update-error'),
    },
    to: { ok: 'Обновить приложение', error: 'same' },
  },
  {
    name: 'the link dialog\'s "Добавить"',
    prepare: '',
    setup: async (page) => {
      await button(page, 'У меня уже есть подписка').click();
      await page.keyboard.type('https://provider.test/sub/abc');
    },
    command: 'import_subscription',
    key: 'Enter',
    control: (page) => button(page, 'Добавить', '.subscription-dialog'),
    settled: {
      ok: (page) => gone(page, '.subscription-dialog'),
      error: (page) => shown(page, '.subscription-dialog .notice.error'),
    },
    // Its opener has gone with the invitation; the field takes the focus back after a failure.
    to: { ok: '↻ Обновить', error: 'https://…' },
  },
  {
    name: "the link dialog's field",
    prepare: '',
    setup: async (page) => {
      await button(page, 'У меня уже есть подписка').click();
      await page.keyboard.type('https://provider.test/sub/abc');
    },
    command: 'import_subscription',
    key: 'Enter',
    control: (page) => page.locator('.subscription-field input'),
    settled: {
      ok: (page) => gone(page, '.subscription-dialog'),
      error: (page) => shown(page, '.subscription-dialog .notice.error'),
    },
    to: { ok: '↻ Обновить', error: 'same' },
  },
];

const ANSWERS = [
  { how: 'at once', outcome: 'ok' },
  { how: 'late', outcome: 'ok', late: true },
  { how: 'as an error', outcome: 'error' },
];

describe('a press never drops the focus', () => {
  for (const press of PRESSES) {
    for (const answer of ANSWERS) {
      it(`${press.name}, answered ${answer.how}`, async () => {
        const { page, context, errors } = await startPage(press.prepare);
        await press.setup?.(page);
        const control = press.control(page);
        await control.waitFor();
        await control.evaluate((element) => {
          element.dataset.pressed = 'yes';
        });
        const sent = () =>
          page.evaluate((command) => window.__fakeBackend.calls.filter((c) => c.command === command).length, press.command);
        const before = await sent();
        await page.evaluate(
          ([command, late, error]) => {
            if (late) window.__fakeBackend.held.add(command);
            if (error) window.__fakeBackend.failNext[command] = 'Сбой на стороне программы';
          },
          [press.command, answer.late === true, answer.outcome === 'error'],
        );
        await page.keyboard.press('Shift');
        await control.focus();
        await page.keyboard.press(press.key === ' ' ? 'Space' : press.key);
        await page.waitForFunction(
          ([command, n]) => window.__fakeBackend.calls.filter((c) => c.command === command).length > n,
          [press.command, before],
        );
        if (answer.late) {
          // While the answer is awaited, the control keeps the focus.
          await redrawn(page);
          const during = await page.evaluate(focusNow);
          assert.equal(during.same, true, `while waiting the focus is on ${during.name}`);
          await page.evaluate((command) => window.__fakeBackend.release(command), press.command);
        }
        assert.ok((await sent()) > before);
        await press.settled[answer.outcome](page);
        await redrawn(page);
        const focus = await page.evaluate(focusNow);
        const wanted = press.to[answer.outcome];
        if (wanted === 'same') assert.equal(focus.same, true, `the focus is on ${focus.name}`);
        else assert.equal(focus.name, wanted);
        assert.notEqual(focus.name, 'body');
        assert.deepEqual(errors, []);
        await context.close();
      });
    }
  }

  it('a picker row that leaves the list hands the focus to the row in its place', async () => {
    const { page, context } = await startPage(
      `${withServers(3)} localStorage.setItem('tovrin.routingMode', 'selected');
      localStorage.setItem('quelmora.selectedApplicationPaths', JSON.stringify(['chrome.exe', 'Slack.exe']));`,
    );
    await page.getByRole('button', { name: /Маршрутизация/ }).click();
    await pressWithKeyboard(page, 'Выбрать приложения');
    // Slack is not a popular application: the popular view lists it only while it is selected.
    const slack = page.locator('.app-row', { hasText: 'Slack' });
    await slack.focus();
    await page.keyboard.press('Space');
    await slack.waitFor({ state: 'detached' });
    await redrawn(page);
    assert.deepEqual(await page.evaluate(focused), { name: 'Telegram1 процесс', within: 'process-picker-title' });
    await context.close();
  });
});

describe('the install confirmation is not modal', () => {
  const OUTSIDE = [
    {
      name: 'after a click on "Маршрутизация"',
      click: (page) => page.getByRole('button', { name: /Маршрутизация/ }).click(),
      keys: [
        ['Tab', '▤Подписка'],
        ['Shift+Tab', '◉Подключение'],
      ],
    },
    {
      name: 'after a click on the connect button',
      click: async (page) => {
        await page.locator('.connect-button').click();
        await text(page, '.connect-button', 'Отключить');
      },
      // Connected, the node check cannot start: the search field is the next control. (Shift+Tab
      // from here reaches the confirmation's last answer in the page's own order.)
      keys: [['Tab', 'Поиск серверов']],
    },
  ];
  for (const start of OUTSIDE) {
    it(`leaves Tab alone with the focus outside it, ${start.name}`, async () => {
      const { page, context } = await startPage(`${withServers(3)} ${READY_UPDATE}`);
      await HOLDERS[2].open(page);
      assert.deepEqual(await page.evaluate(focused), { name: 'Отмена', within: 'Подтверждение установки' });
      for (const [key, wanted] of start.keys) {
        await start.click(page);
        await page.keyboard.press(key);
        assert.equal((await page.evaluate(focused)).name, wanted, key);
      }
      // It still stands, and takes the focus back into its round only from inside it.
      assert.equal(await page.locator('.update-confirm').count(), 1);
      await context.close();
    });
  }
});

describe('Escape while a subscription command runs', () => {
  const HELD = [
    {
      name: 'leaves the update popover open',
      prepare: withServers(3),
      open: async (page) => {
        await pressWithKeyboard(page, 'Обновления приложения');
        await shown(page, '.update-popover');
      },
      stays: '.update-popover',
    },
    {
      name: 'leaves the install confirmation unanswered',
      prepare: `${withServers(3)} ${READY_UPDATE}`,
      open: (page) => HOLDERS[2].open(page),
      stays: '.update-confirm',
    },
  ];
  for (const held of HELD) {
    it(held.name, async () => {
      const { page, context } = await startPage(held.prepare);
      await held.open(page);
      await page.evaluate(() => window.__fakeBackend.held.add('refresh_subscription'));
      // A click that leaves the focus where it is.
      await page.evaluate(() =>
        [...document.querySelectorAll('button')].find((b) => b.textContent === '↻ Обновить').click(),
      );
      await text(page, '.panel-heading button', 'Обновление…');
      await page.keyboard.press('Escape');
      await redrawn(page);
      assert.equal(await page.locator(held.stays).count(), 1);
      // Once the command has answered, Escape closes it as before.
      await page.evaluate(() => window.__fakeBackend.release('refresh_subscription'));
      await text(page, '.panel-heading button', '↻ Обновить');
      await page.keyboard.press('Escape');
      await gone(page, held.stays);
      await context.close();
    });
  }
});

describe('a control that keeps the focus while disabled', () => {
  // The control pressed, the command it waits for, and the share of its pixels that may differ
  // from its disabled look: a row's are all the same (its face is the list's white), while the
  // connect button's text and icon, drawn over its face rather than faded with it, come out a
  // little lighter than faded over the card.
  const HELD = [
    { name: 'a server row', command: 'select_server', control: '.server-row:nth-child(2)', shot: 'held-server-row', differ: 0.01 },
    { name: 'the connect button', command: 'start_vpn', control: '.connect-button', shot: 'held-connect-button', differ: 0.2 },
  ];
  // The control's own box as drawn (its ring lies outside it), and its state.
  const look = async (page, control) => {
    const element = page.locator(control);
    const png = decodePng(await page.screenshot({ clip: await element.boundingBox() }));
    const state = await element.evaluate((e) => ({
      focused: document.activeElement === e,
      disabled: e.disabled,
      ariaDisabled: e.getAttribute('aria-disabled'),
      cursor: getComputedStyle(e).cursor,
    }));
    return { png, state };
  };
  // The share of the two drawings' pixels that differ by more than a rounding, inside the band
  // a row's ring takes within its box.
  const BAND = 8;
  const differing = (a, b) => {
    assert.deepEqual([a.width, a.height], [b.width, b.height]);
    let count = 0;
    for (let y = BAND; y < a.height - BAND; y++) {
      for (let x = BAND; x < a.width - BAND; x++) {
        const [p, q] = [a.at(x, y), b.at(x, y)];
        if (Math.max(...[0, 1, 2].map((c) => Math.abs(p[c] - q[c]))) > 8) count += 1;
      }
    }
    return count / ((a.width - 2 * BAND) * (a.height - 2 * BAND));
  };
  for (const held of HELD) {
    it(`${held.name} looks like itself disabled, is announced as disabled, and ignores presses`, async () => {
      const { page, context } = await startPage(`${withServers(3)} ${backend}.held.add('${held.command}');`);
      // Its looks drawn at once, with no fade from one to the other, and no pointer over it.
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.mouse.move(0, 0);
      await page.locator(held.control).focus();
      await page.keyboard.press('Enter');
      await page.locator(`${held.control}[aria-disabled="true"]`).waitFor();
      const holding = await look(page, held.control);
      assert.deepEqual(holding.state, { focused: true, disabled: false, ariaDisabled: 'true', cursor: 'default' });
      // Presses while it waits send nothing.
      await page.keyboard.press('Enter');
      await page.keyboard.press('Space');
      assert.equal(
        await page.evaluate((command) => window.__fakeBackend.calls.filter((c) => c.command === command).length, held.command),
        1,
      );
      await page.screenshot({ path: `${SCREENSHOTS}/${held.shot}-900x680.png` });
      // Without the focus it is disabled the ordinary way, and looks the same.
      await page.locator(held.control).evaluate((e) => e.blur());
      await page.locator(`${held.control}[disabled]`).waitFor();
      const disabled = await look(page, held.control);
      assert.deepEqual(disabled.state, { focused: false, disabled: true, ariaDisabled: null, cursor: 'default' });
      assert.ok(differing(holding.png, disabled.png) <= held.differ, 'held and disabled differ');
      await page.evaluate((command) => window.__fakeBackend.release(command), held.command);
      await page.locator(`${held.control}:not([aria-disabled]):not([disabled])`).waitFor();
      await context.close();
    });
  }
});

// An offer whose dismissal failed over a failed connect, in a page lower than the window's minimum
// (as at a larger text scale): the section's panel below them has no room left for its heading and
// goes, and in a large window it is back.
describe('a section panel without room', () => {
  const CROWDED = `${withServers(40)} ${OFFER} ${backend}.failNext.dismiss_import = 'нет';
    ${backend}.failNext.start_vpn = 'Профиль не прошёл проверку ядром. Обновите подписку.';`;
  const SECTIONS = [
    { nav: 'Подключение', open: null },
    { nav: 'Маршрутизация', open: /Маршрутизация/ },
    { nav: 'Подписка', open: /Подписка/ },
  ];
  const PANEL = '.workspace > .panel:not(.import-offer)';
  // Where the focus is, and whether the browser draws it there.
  const focusDrawn = (panel) => {
    const element = document.activeElement;
    if (element === null || element === document.body) return { name: 'body', shown: false, inPanel: false };
    const name = element.textContent.trim() || element.getAttribute('placeholder') || element.tagName;
    return {
      name,
      shown: element.checkVisibility({ visibilityProperty: true }),
      inPanel: element.closest(panel) !== null,
    };
  };
  for (const section of SECTIONS) {
    it(`${section.nav}: a focus in the panel as it goes moves to the section's navigation item, and Tab passes the panel by`, async () => {
      const { page, context, errors } = await startPage(CROWDED, { width: 1280, height: 800 });
      await page.getByRole('button', { name: 'Отмена' }).click();
      await page.locator('.import-offer .notice.error').waitFor();
      await page.locator('.connect-button').click();
      await page.locator('.workspace > .notice.error').waitFor();
      await page.locator('.connect-button', { hasText: 'Подключить' }).waitFor();
      if (section.open) await page.getByRole('button', { name: section.open }).click();
      // The last control of the panel has the focus from the keyboard.
      await page.keyboard.press('Shift');
      await page.evaluate((panel) => {
        const controls = document.querySelectorAll(`${panel} :is(button, input):not(:disabled)`);
        controls[controls.length - 1].focus();
      }, PANEL);
      assert.equal((await page.evaluate(focusDrawn, PANEL)).inPanel, true);

      await page.setViewportSize({ width: 760, height: 440 });
      await redrawn(page);
      assert.equal(await page.locator(PANEL).isVisible(), false);
      const moved = await page.evaluate(focusDrawn, PANEL);
      assert.deepEqual(moved, { name: await page.locator('.nav-item.active').textContent(), shown: true, inPanel: false });
      assert.match(moved.name, new RegExp(section.nav));
      // On to the end of the page with Tab, then back from there with Shift+Tab, which starts at the
      // page's last control: every stop is drawn, and none is in the panel.
      for (const key of ['Tab', 'Shift+Tab']) {
        let stops = 0;
        for (;;) {
          await page.keyboard.press(key);
          const stop = await page.evaluate(focusDrawn, PANEL);
          if (stop.name === 'body') break;
          stops++;
          assert.deepEqual([stop.shown, stop.inPanel], [true, false], `${key} #${stops} stops at ${stop.name}`);
          assert.ok(stops < 40, `${key} goes round without end`);
        }
        assert.ok(stops >= 2, `${key} stops ${stops} times`);
      }

      await page.setViewportSize({ width: 1280, height: 800 });
      await redrawn(page);
      assert.equal(await page.locator(PANEL).isVisible(), true);
      await page.keyboard.press('Shift+Tab');
      assert.equal((await page.evaluate(focusDrawn, PANEL)).inPanel, true, 'Shift+Tab from the end reaches the panel');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
