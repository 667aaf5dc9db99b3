// What every page script shares. The page-script loader puts this in front of the script and
// runs both inside one function, so the script sees these names and the page's own globals do
// not. A script sets `step` to what it is doing, so that a wait that runs out says where.
const shell = window.__TOVRIN_SHELL__;
// A line the test reads from the trace.
const report = (text) => shell.invoke('event/emit', { event: 'test-report', payload: text });
// Has the test hooks take a picture of the window; `name` gives it a file of its own.
const snapshot = (name) => shell.invoke('event/emit', { event: 'test-snapshot', payload: name });
let step = 'start';
// Resolves with the first truthy value `probe` returns, looking every 20 ms; rejects after
// `limit` ms, naming the step.
const until = (probe, limit) =>
  new Promise((resolve, reject) => {
    const started = Date.now();
    const look = () => {
      const found = probe();
      if (found) resolve(found);
      else if (Date.now() - started > limit) reject(new Error(step + ': nothing after ' + limit + ' ms'));
      else setTimeout(look, 20);
    };
    look();
  });
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Lets the page paint what it just changed before a picture is taken of it.
const settle = () => pause(300);
const text = (element) => (element ? element.textContent.trim() : '');
// The enabled button inside `scope` whose text is `label`; one that ignores presses for a moment
// (aria-disabled) is not enabled yet.
const button = (scope, label) =>
  scope
    ? [...scope.querySelectorAll('button')].find(
        (b) => text(b) === label && !b.disabled && b.getAttribute('aria-disabled') !== 'true',
      )
    : undefined;
// The sidebar's entry for a section.
const nav = (label) => [...document.querySelectorAll('.nav-item')].find((b) => b.textContent.includes(label));
// What keeps `element` from being seen and pressed where it is, nothing being scrolled first:
// "outside the window", "cut off by <class>" (a box around it that clips it) or "covered by
// <class>" (something else drawn at its centre); null when it can be seen and pressed there.
const hiddenBy = (element) => {
  const r = element.getBoundingClientRect();
  if (r.top < -0.5 || r.left < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5) {
    return 'outside the window';
  }
  for (let up = element.parentElement; up && up !== document.documentElement; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const box = up.getBoundingClientRect();
    if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5 || r.left < box.left - 0.5 || r.right > box.right + 0.5) {
      return 'cut off by ' + up.className;
    }
  }
  const atCentre = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return element.contains(atCentre) ? null : 'covered by ' + (atCentre ? atCentre.className : 'nothing');
};
// Reports a script that stopped, with the end of what the page shows.
const fail = (error) => report('failed ' + error.message + ': ' + document.body.innerText.slice(-400));
// Takes the subscription offered from the browser as a user does, whatever the offer's button
// says (adding a first subscription or replacing one), and resolves once the offer has gone and
// the page lists servers.
const acceptOffer = async () => {
  step = 'accept the offer';
  (await until(() => document.querySelector('.import-offer button.primary:not([disabled])'), 120000)).click();
  step = 'see the servers';
  await until(() => !document.querySelector('.import-offer') && document.querySelector('.server-row'), 120000);
};
