// Checks that a browser suite run in parts (each part a test-name pattern, as CTest runs them)
// runs every one of its tests in exactly one part.
//
//   node e2e/suite-parts.mjs e2e/layout.e2e.mjs name=pattern...
//
// The suite is loaded with a stand-in for node:test that records its groups and tests and runs
// none of them. As node's runner does, a part runs a test when the pattern matches the test's name
// or the name of a group around it.
import { register } from 'node:module';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [suite, ...given] = process.argv.slice(2);
if (!suite || given.length === 0) {
  console.error('usage: suite-parts.mjs SUITE name=pattern...');
  process.exit(2);
}
const parts = given.map((part) => {
  const at = part.indexOf('=');
  if (at <= 0) throw new Error(`a part is name=pattern, not ${part}`);
  return { name: part.slice(0, at), pattern: new RegExp(part.slice(at + 1)) };
});

// The stand-in: groups run their bodies at once, to find the tests inside; tests and hooks are
// only noted.
const recorder = `
  const tests = (globalThis.__suiteTests = []);
  const path = [];
  export function describe(name, fn) {
    path.push(name);
    try { fn?.(); } finally { path.pop(); }
  }
  export function it(name) { tests.push([...path, name]); }
  export const test = it;
  export const suite = describe;
  export function before() {}
  export function after() {}
  export function beforeEach() {}
  export function afterEach() {}
  export default it;
`;
const hooks = `
  export async function resolve(specifier, context, next) {
    if (specifier === 'node:test' || specifier === 'test') {
      return { url: ${JSON.stringify(`data:text/javascript,${encodeURIComponent(recorder)}`)}, shortCircuit: true };
    }
    return next(specifier, context);
  }
`;
register(`data:text/javascript,${encodeURIComponent(hooks)}`);
await import(pathToFileURL(resolve(suite)).href);

const tests = globalThis.__suiteTests ?? [];
if (tests.length === 0) {
  console.error(`${suite}: no tests found`);
  process.exit(1);
}
const faults = [];
const used = new Set();
for (const names of tests) {
  const runs = parts.filter(({ pattern }) => names.some((name) => pattern.test(name)));
  runs.forEach(({ name }) => used.add(name));
  if (runs.length !== 1) {
    const where = runs.length === 0 ? 'no part' : `${runs.length} parts (${runs.map((p) => p.name).join(', ')})`;
    faults.push(`"${names.join(' > ')}" runs in ${where}`);
  }
}
for (const { name } of parts) if (!used.has(name)) faults.push(`part ${name} runs no test`);
if (faults.length > 0) {
  console.error(`${suite}: every test must run in exactly one part:\n  ${faults.join('\n  ')}`);
  process.exit(1);
}
console.log(`${suite}: ${tests.length} tests, each in one of ${parts.length} parts`);
