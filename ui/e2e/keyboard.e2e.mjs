// The page as a keyboard user meets it, in Chromium: where Tab and Escape take the focus, and
// where the focus goes when a dialog closes or a control it was on is disabled.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startHarness } from './harness.mjs';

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
    // Then the confirmation has it again.
    assert.equal(await page.locator('.update-confirm').count(), 1);
    const after = await walk(page, 'Tab', 2);
    assert.deepEqual(after.map((f) => f.within), Array(2).fill('Подтверждение установки'));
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
    // While the import runs the field is disabled.
    await page.locator('.subscription-field input[disabled]').waitFor();
    await page.locator('.subscription-dialog .notice.error').waitFor();
    assert.deepEqual(await page.evaluate(focused), { name: 'https://…', within: 'subscription-title' });
    assert.equal(await page.locator('.subscription-field input').inputValue(), 'https://provider.test/wrong');
    // Typing goes on in the field.
    await page.keyboard.press('Backspace');
    assert.equal(await page.locator('.subscription-field input').inputValue(), 'https://provider.test/wron');
    await context.close();
  });

  it('after a successful import leaves the focus on the navigation when its opener is gone', async () => {
    const { page, context } = await startPage('');
    await pressWithKeyboard(page, 'У меня уже есть подписка');
    await page.keyboard.type('https://provider.test/sub/abc');
    await page.keyboard.press('Enter');
    await page.locator('.subscription-dialog').waitFor({ state: 'detached' });
    await page.locator('.server-row').first().waitFor();
    assert.deepEqual(await page.evaluate(focused), { name: '◉Подключение', within: 'sidebar' });
    await context.close();
  });
});
