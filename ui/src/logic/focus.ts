import type { Ref, RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

const FOCUSABLE = 'button, input, select, textarea, [href], [tabindex]:not([tabindex="-1"])';

// The controls inside `container` that Tab reaches, in document order.
export function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !(element as HTMLButtonElement).disabled && element.getClientRects().length > 0,
  );
}

// Asks a control that is disabled with `useHeldDisabled` to become able to take the focus.
const HOLD_EVENT = 'tovrin-hold-focus';

// Whether the keyboard focus has been dropped: it is on the page's body, or on an element that
// has left the document.
export function focusDropped(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

// Moves the focus onto `target`. With `hold`, a control disabled with `useHeldDisabled` takes it
// too, and keeps it while it stays disabled. Answers whether the focus is there.
export function giveFocus(target: HTMLElement | null | undefined, hold = true): boolean {
  if (target === null || target === undefined || !target.isConnected) return false;
  if (target.closest('[inert]') !== null) return false;
  if (hold && (target as HTMLButtonElement).disabled) target.dispatchEvent(new Event(HOLD_EVENT));
  if ((target as HTMLButtonElement).disabled) return false;
  if (target.getAttribute('aria-disabled') === 'true' && !hold) return false;
  target.focus();
  return document.activeElement === target;
}

// Gives the focus to the first of `targets` that is enabled, or else to the first that can keep
// it while disabled. Answers whether one took it.
export function focusFirst(targets: readonly (HTMLElement | null | undefined)[]): boolean {
  return targets.some((target) => giveFocus(target, false)) || targets.some((target) => giveFocus(target));
}

// A control that is disabled but keeps the keyboard focus when it has it: pressed and then
// disabled while its command runs, it stays focused, drawn and announced as disabled
// (`aria-disabled`), and its presses are to be ignored by the caller; once the focus leaves it, or
// when it is enabled again, it is an ordinary disabled or enabled control. `giveFocus` can put
// the focus on it while it is disabled. Spread `props` on the element.
export function useHeldDisabled<T extends HTMLButtonElement | HTMLInputElement>(
  disabled: boolean,
  forward?: Ref<T>,
) {
  const self = useRef<T | null>(null);
  const [, redraw] = useState(0);
  const disabledNow = useRef(disabled);
  disabledNow.current = disabled;
  // Read while the page is drawn, before the new state reaches the document: a control that has
  // the focus at the moment it is disabled keeps it.
  const held = disabled && self.current !== null && document.activeElement === self.current;
  useEffect(() => {
    const element = self.current;
    if (element === null) return undefined;
    const onHold = () => {
      if (!disabledNow.current || !element.disabled) return;
      element.disabled = false;
      element.setAttribute('aria-disabled', 'true');
      if (element instanceof HTMLInputElement) element.readOnly = true;
      redraw((n) => n + 1);
    };
    element.addEventListener(HOLD_EVENT, onHold);
    return () => element.removeEventListener(HOLD_EVENT, onHold);
  }, []);
  const forwardTo = useRef(forward);
  forwardTo.current = forward;
  const ref = useRef((element: T | null) => {
    self.current = element;
    const to = forwardTo.current;
    if (typeof to === 'function') to(element);
    else if (to) to.current = element;
  }).current;
  return {
    props: {
      ref,
      disabled: disabled && !held,
      'aria-disabled': held ? ('true' as const) : undefined,
      onBlur: () => {
        if (disabledNow.current) redraw((n) => n + 1);
      },
    },
    held,
  };
}

// When the focus was inside `container` as the page was drawn and the redraw has dropped it (the
// control that had it is gone), gives it to the first of `targets` that is enabled, else to the
// first that can keep it while disabled (`focusFirst`); with `inOrder`, to the first that takes
// it, enabled or not. `targets` is told where the focused control stood among the container's
// controls.
export function useFocusHandOff(
  container: RefObject<HTMLElement>,
  targets: (index: number) => readonly (HTMLElement | null | undefined)[],
  inOrder = false,
) {
  const was = useRef(-1);
  const box = container.current;
  const active = document.activeElement;
  was.current =
    box !== null && active instanceof HTMLElement && active !== document.body && box.contains(active)
      ? Math.max(0, focusables(box).indexOf(active))
      : -1;
  const latest = useRef(targets);
  latest.current = targets;
  useLayoutEffect(() => {
    if (was.current < 0 || !focusDropped()) return;
    const candidates = latest.current(was.current);
    if (inOrder) candidates.some((target) => giveFocus(target));
    else focusFirst(candidates);
  });
}

// The traps that are set up, the latest last: only that one acts on a key.
const traps: object[] = [];

// Whether something on the page keeps the focus to itself, which then has the Escape key too.
export function focusTrapped(): boolean {
  return traps.length > 0;
}

// Where the focus goes when what held it is gone: the first control of the area that the opener
// stood in, when that area is still shown, else the navigation item of the shown section.
function fallback(area: HTMLElement | null): (HTMLElement | null | undefined)[] {
  const nav = document.querySelector<HTMLElement>('.nav-item.active');
  return area !== null && area.isConnected ? [...focusables(area), nav] : [nav];
}

// The area of the page that a control belongs to, for `fallback`.
const AREA = '.panel, .connection-card, .app-updates, .sidebar nav';

export interface FocusTrapOptions {
  // Takes the focus when the trap is set up; the first control otherwise.
  initial?: RefObject<HTMLElement>;
  // Takes the focus back when the trap goes away; the control that had it before otherwise.
  returnTo?: () => HTMLElement | null;
  // Run by the Escape key.
  onEscape?: () => void;
  // A modal dialog (the default) brings a focus that has fallen out of it back in at the next
  // Tab; one that is not modal acts on Tab only while the focus is inside it.
  modal?: boolean;
}

// Keeps the keyboard focus inside `container` while it is shown and the focus is in it: Tab and
// Shift+Tab go round its controls. In a modal one, a focus that has fallen out of it (onto the
// page's body, or elsewhere) comes back at the next Tab; one that is not modal leaves a focus
// outside it alone. When it goes away the focus returns to the control that opened it, or the one
// `returnTo` names, provided the focus was in it or dropped; when that control is gone, to the
// first control of the area it stood in. Of traps set up one over another, the latest alone acts.
export function useFocusTrap(container: RefObject<HTMLElement>, options: FocusTrapOptions = {}) {
  const latest = useRef(options);
  latest.current = options;
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const openerArea = opener?.closest<HTMLElement>(AREA) ?? null;
    const box = container.current;
    if (box === null) return undefined;
    (latest.current.initial?.current ?? focusables(box)[0])?.focus();

    const self = {};
    traps.push(self);
    const onKeyDown = (event: KeyboardEvent) => {
      if (traps.at(-1) !== self) return;
      if (event.key === 'Escape') latest.current.onEscape?.();
      if (event.key !== 'Tab') return;
      const controls = focusables(box);
      const active = document.activeElement;
      const inside = active instanceof Node && box.contains(active);
      if (!inside && latest.current.modal === false) return;
      const first = controls[0];
      const last = controls.at(-1);
      let next: HTMLElement | undefined;
      if (first === undefined || last === undefined) next = undefined;
      else if (!inside) next = event.shiftKey ? last : first;
      else if (event.shiftKey && active === first) next = last;
      else if (!event.shiftKey && active === last) next = first;
      else return;
      event.preventDefault();
      next?.focus();
    };
    // Seen before the page's other key listeners, which may close a dialog (and redraw the page,
    // changing which trap is the latest) before a later listener runs.
    window.addEventListener('keydown', onKeyDown, true);

    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      traps.splice(traps.indexOf(self), 1);
      // After the redraw that removed the box, when what it returns to is drawn as it now is.
      void Promise.resolve().then(() => {
        const active = document.activeElement;
        const lost = active === null || active === document.body || !active.isConnected || box.contains(active);
        if (!lost) return;
        const wanted = latest.current.returnTo?.() ?? opener;
        if (!giveFocus(wanted)) focusFirst(fallback(openerArea));
      });
    };
  }, []);
}
