// The page-side script as the shell injects it, run in a bare script context with a channel that
// records what the page posts and answers as the test says.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { webcrypto } from 'node:crypto';
import vm from 'node:vm';

const SCRIPT = execFileSync(process.env.TOVRIN_PRINT_PAGE_SIDE_SCRIPT, { encoding: 'utf8' });

// A page with the script run in it. `answer(message)` gives the channel's answer to a posted
// message: a JSON text to resolve with, or an Error to reject with.
function page(answer) {
  const posted = [];
  const window = {};
  const channel = {
    postMessage(text) {
      const message = JSON.parse(text);
      posted.push(message);
      const reply = answer(message);
      return reply instanceof Error ? Promise.reject(reply) : Promise.resolve(reply);
    },
  };
  const context = vm.createContext({ window, channel, crypto: webcrypto });
  vm.runInContext(SCRIPT, context);
  return { window, shell: window.__TOVRIN_SHELL__, posted, rerun: () => vm.runInContext(SCRIPT, context) };
}

// Values made in the script's context have that context's prototypes; compare them as JSON.
const same = (actual, expected) => assert.deepEqual(JSON.parse(JSON.stringify(actual)), expected);

test('invoke sends the command, its arguments and the key, and parses the answer', async () => {
  const { shell, posted } = page(() => '{"configured":false}');
  same(await shell.invoke('get_subscription', { a: 1 }), { configured: false });
  same(await shell.invoke('vpn_status'), { configured: false });
  assert.deepEqual(posted, [
    { cmd: 'get_subscription', args: { a: 1 }, key: 'test-key' },
    { cmd: 'vpn_status', args: {}, key: 'test-key' },
  ]);
});

test('a rejection reaches the page as the bare error text', async () => {
  const { shell } = page(() => new Error('Command bogus not found'));
  await assert.rejects(shell.invoke('bogus', {}), (error) => error === 'Command bogus not found');
});

test('listen delivers to its handler until unsubscribed, which drops the handler first', async () => {
  let eventId = 0;
  const { shell, posted } = page((message) => {
    if (message.cmd === 'event/listen') return String(++eventId);
    if (message.cmd === 'event/unlisten') {
      // By now the handler is gone: a delivery that crosses the unsubscribe is dropped.
      shell.deliver(posted[0].args.handler, { event: 'e', id: 1, payload: 'late' });
      return 'null';
    }
    return 'null';
  });
  const seen = [];
  const unlisten = await shell.listen('e', (message) => seen.push(message.payload));
  const { handler } = posted[0].args;
  assert.deepEqual(posted[0], {
    cmd: 'event/listen',
    args: { event: 'e', target: { kind: 'Any' }, handler },
    key: 'test-key',
  });
  assert.match(handler, /^[0-9a-z]+-1$/);

  shell.deliver(handler, { event: 'e', id: 1, payload: 'first' });
  shell.deliver('someone-else', { event: 'e', id: 1, payload: 'stray' });
  assert.equal(await unlisten(), undefined);
  assert.deepEqual(posted[1], { cmd: 'event/unlisten', args: { event: 'e', eventId: 1 }, key: 'test-key' });
  shell.deliver(handler, { event: 'e', id: 1, payload: 'after' });
  assert.deepEqual(seen, ['first']);
});

test('a refused listen keeps no handler', async () => {
  const { shell, posted } = page(() => new Error('Command event/listen not allowed'));
  const seen = [];
  await assert.rejects(shell.listen('e', () => seen.push(1)), (error) => typeof error === 'string');
  shell.deliver(posted[0].args.handler, { event: 'e', id: 1, payload: null });
  assert.deepEqual(seen, []);
});

test('the shell object is defined once and the page cannot replace it', () => {
  const { window, shell, rerun } = page(() => 'null');
  rerun();
  assert.equal(window.__TOVRIN_SHELL__, shell);
  assert.ok(Object.isFrozen(shell));
  const descriptor = Object.getOwnPropertyDescriptor(window, '__TOVRIN_SHELL__');
  assert.equal(descriptor.writable, false);
  assert.equal(descriptor.configurable, false);
});
