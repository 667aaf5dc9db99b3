import type { RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

const FOCUSABLE = 'button, input, select, textarea, [href], [tabindex]:not([tabindex="-1"])';

// The controls inside `container` that Tab reaches, in document order.
export function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !(element as HTMLButtonElement).disabled && element.getClientRects().length > 0,
  );
}

function canTakeFocus(element: HTMLElement | null): element is HTMLElement {
  return (
    element !== null &&
    element.isConnected &&
    !(element as HTMLButtonElement).disabled &&
    element.closest('[inert]') === null
  );
}

// The traps that are set up, the latest last: only that one acts on a key.
const traps: object[] = [];

// Whether something on the page keeps the focus to itself, which then has the Escape key too.
export function focusTrapped(): boolean {
  return traps.length > 0;
}

// Where the focus goes when what held it is gone: the navigation item of the shown section.
function fallback(): HTMLElement | null {
  return document.querySelector<HTMLElement>('.nav-item.active');
}

export interface FocusTrapOptions {
  // Takes the focus when the trap is set up; the first control otherwise.
  initial?: RefObject<HTMLElement>;
  // Takes the focus back when the trap goes away; the control that had it before otherwise.
  returnTo?: () => HTMLElement | null;
  // Run by the Escape key.
  onEscape?: () => void;
}

// Keeps the keyboard focus inside `container` while it is shown: Tab and Shift+Tab go round its
// controls, and a focus that has fallen out of it (onto the page's body when a control was
// disabled, or elsewhere) comes back at the next Tab. When it goes away the focus returns to the
// control that opened it, or the one `returnTo` names, provided the focus was not moved elsewhere
// meanwhile. Of traps set up one over another, the latest alone acts.
export function useFocusTrap(container: RefObject<HTMLElement>, options: FocusTrapOptions = {}) {
  const latest = useRef(options);
  latest.current = options;
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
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
      const first = controls[0];
      const last = controls.at(-1);
      let next: HTMLElement | undefined;
      if (first === undefined || last === undefined) next = undefined;
      else if (!(active instanceof Node) || !box.contains(active)) next = event.shiftKey ? last : first;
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
        const target = canTakeFocus(wanted) ? wanted : fallback();
        target?.focus();
      });
    };
  }, []);
}
