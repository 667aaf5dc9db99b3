// The keyboard focus of the page: the control that keeps the focus while it is disabled, the one
// place that moves a lost focus on, and the traps that keep it inside a dialog.
//
// Nothing here reads the focus or the layout while the page is drawn: a control's look follows
// its own state, set by its focus events, and the focus is looked at after a redraw (a mutation
// observer), on a focus event or when the window changes size.
import type { Ref, RefObject } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { NO_ROOM } from './panelRoom';

export const FOCUSABLE = 'button, input, select, textarea, [href], [tabindex]:not([tabindex="-1"])';

// `focusVisible` asks the browser to draw the ring whatever moved the focus last.
type FocusHow = FocusOptions & { focusVisible?: boolean };
const SHOWN: FocusHow = { focusVisible: true };

// Whether `element` is drawn where it stands: in the document, with a box, not hidden, and not in
// a part of the page that is inert.
function drawn(element: Element): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    element.closest('[inert]') === null &&
    element.getClientRects().length > 0 &&
    getComputedStyle(element).visibility !== 'hidden'
  );
}

// Whether `element` is drawn and takes the focus as it stands, not disabled.
function takes(element: Element): element is HTMLElement {
  return drawn(element) && element.matches(FOCUSABLE) && !(element as HTMLButtonElement).disabled;
}

// The controls inside `container` that are drawn, disabled ones too, in document order.
export function controlsIn(container: HTMLElement | null | undefined): HTMLElement[] {
  if (!container) return [];
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(drawn);
}

// The controls inside `container` that Tab reaches, in document order.
export function focusables(container: HTMLElement | null | undefined): HTMLElement[] {
  return controlsIn(container).filter((element) => !(element as HTMLButtonElement).disabled);
}

// ---------- A control that keeps the focus while it is disabled ----------

// The controls drawn by `useHeldDisabled`: asked to, each takes the focus while it is disabled and
// answers whether it has it.
const holders = new WeakMap<Element, (how?: FocusHow) => Promise<boolean>>();

// Asks a control drawn with `useHeldDisabled` to take the focus although it is disabled. Answers
// whether it took it; false for any other element.
export function holdFocus(element: Element, how?: FocusHow): Promise<boolean> {
  return holders.get(element)?.(how) ?? Promise.resolve(false);
}

// A control that is disabled but keeps the keyboard focus when it has it. Pressed and then
// disabled while its command runs, it stays focused, drawn and announced as disabled
// (`aria-disabled`), and its presses are to be ignored by the caller; once the focus leaves it,
// or when it is enabled again, it is an ordinary disabled or enabled control. `holdFocus` gives
// it the focus while it is disabled. Spread `props` on the element.
//
// What it draws follows its state alone (disabled, focused, asked to take the focus): the focus
// events keep that state, and nothing writes to the element behind the view's back.
export function useHeldDisabled<T extends HTMLButtonElement | HTMLInputElement>(
  disabled: boolean,
  forward?: Ref<T>,
) {
  const self = useRef<T | null>(null);
  const [focused, setFocused] = useState(false);
  // How it was asked to take the focus while disabled, until it has tried.
  const [asked, setAsked] = useState<FocusHow | null>(null);
  const answers = useRef<((took: boolean) => void)[]>([]);
  const held = disabled && (focused || asked !== null);

  // Drawn focusable now, it takes the focus and answers whoever asked.
  useLayoutEffect(() => {
    if (asked === null) return;
    const element = self.current;
    if (element !== null && drawn(element)) element.focus(asked);
    const took = element !== null && document.activeElement === element;
    setAsked(null);
    for (const answer of answers.current.splice(0)) answer(took);
  }, [asked]);
  useLayoutEffect(
    () => () => {
      for (const answer of answers.current.splice(0)) answer(false);
    },
    [],
  );

  const forwardTo = useRef(forward);
  forwardTo.current = forward;
  const ask = useRef(
    (how?: FocusHow) =>
      new Promise<boolean>((resolve) => {
        answers.current.push(resolve);
        setAsked(how ?? {});
      }),
  ).current;
  const ref = useRef((element: T | null) => {
    if (self.current !== null) holders.delete(self.current);
    self.current = element;
    if (element !== null) holders.set(element, ask);
    const to = forwardTo.current;
    if (typeof to === 'function') to(element);
    else if (to) to.current = element;
  }).current;
  return {
    props: {
      ref,
      disabled: disabled && !held,
      'aria-disabled': held ? ('true' as const) : undefined,
      onFocus: () => setFocused(true),
      onBlur: () => setFocused(false),
    },
    held,
  };
}

// ---------- Where a lost focus goes ----------

// What an area of the page names as the successors of a control of it that has lost the focus
// (it went, was hidden or made inert): the candidates in order. An area `inOrder` gives the focus
// to the first that takes it, enabled or held; any other to the first that is enabled, else to
// the first that can hold it while disabled. When none takes it, the area around it is asked, and
// so on up to the page's own.
export interface FocusArea {
  successors: (lost: LostFocus) => readonly (HTMLElement | null | undefined)[];
  inOrder?: boolean;
  // After the area's own candidates: go on as if this control had lost the focus (a dialog's
  // opener).
  then?: () => LostFocus | null;
}

// A control as the page last saw it with the focus, drawn.
export interface LostFocus {
  element: HTMLElement;
  // Where it stood among the controls of its innermost area, drawn or not.
  index: number;
  // Its areas, innermost first.
  areas: FocusArea[];
  // Whether its ring was drawn.
  shown: boolean;
}

const areaOf = new WeakMap<Element, RefObject<FocusArea>>();
let last: LostFocus | null = null;
let moving = false;

function seen(element: HTMLElement): LostFocus {
  const areas: FocusArea[] = [];
  let inner: Element | null = null;
  for (let up = element.parentElement; up !== null; up = up.parentElement) {
    const area = areaOf.get(up)?.current;
    if (!area) continue;
    inner ??= up;
    areas.push(area);
  }
  let shown = false;
  try {
    shown = element.matches(':focus-visible');
  } catch {
    // An engine without the selector draws no ring of its own choice either.
  }
  const index = inner === null ? -1 : [...inner.querySelectorAll(FOCUSABLE)].indexOf(element);
  return { element, index, areas, shown };
}

// The control that has the focus now, as the page sees it, or null.
export function currentFocus(): LostFocus | null {
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || active === document.body) return null;
  return last?.element === active ? last : seen(active);
}

// Gives the focus to `target`; `hold` lets a disabled control take it by `holdFocus`.
async function take(target: HTMLElement | null | undefined, hold: boolean, shown: boolean) {
  if (!target || !drawn(target)) return false;
  const how = shown ? SHOWN : undefined;
  if ((target as HTMLButtonElement).disabled) return hold && holdFocus(target, how);
  if (!hold && target.getAttribute('aria-disabled') === 'true') return false;
  target.focus(how);
  return document.activeElement === target;
}

async function moveOn(lost: LostFocus): Promise<boolean> {
  for (const area of lost.areas) {
    const candidates = area.successors(lost);
    if (area.inOrder) {
      for (const target of candidates) if (await take(target, true, lost.shown)) return true;
    } else {
      for (const target of candidates) if (await take(target, false, lost.shown)) return true;
      for (const target of candidates) if (await take(target, true, lost.shown)) return true;
    }
    const next = area.then?.();
    if (next) {
      if (await take(next.element, true, lost.shown)) return true;
      if (await moveOn({ ...next, shown: lost.shown })) return true;
    }
  }
  return false;
}

// Looks at the focus after a redraw or a focus event: a control that has lost it hands it to its
// successor; a control that still has it is noted, with where it stands.
function look() {
  if (moving) return;
  const active = document.activeElement;
  const onBody = !(active instanceof HTMLElement) || active === document.body;
  if (!onBody && active !== last?.element) {
    last = seen(active as HTMLElement);
    return;
  }
  if (last === null) return;
  const lost = last;
  if (takes(lost.element)) {
    // Still there: the user took the focus away (a click on no control), or it is still on it.
    if (onBody) last = null;
    else last = seen(lost.element);
    return;
  }
  moving = true;
  void moveOn(lost).then((moved) => {
    moving = false;
    if (!moved && last === lost) last = null;
  });
}

let watchers = 0;
let stopWatching: (() => void) | null = null;

function watch(): () => void {
  watchers += 1;
  if (watchers === 1) {
    const observer = new MutationObserver(look);
    observer.observe(document.documentElement, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['class', 'style', 'hidden', 'inert', 'disabled', 'tabindex', NO_ROOM],
    });
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof HTMLElement) last = seen(event.target);
    };
    // A focus that leaves for nowhere: lost (an engine may say so as the control goes or is
    // hidden), or taken away by the user (a click on no control) or with the window, while the
    // control is still there, in which case it stays where the user left it.
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget !== null) return;
      const left = event.target;
      // Taken away from a control that took the focus as the event came and is still drawn (a
      // held one is disabled by then): the user's doing.
      const taken = left instanceof HTMLElement && takes(left);
      queueMicrotask(() => {
        if (taken && drawn(left) && last?.element === left && document.activeElement !== left) last = null;
        else look();
      });
    };
    // What a new window size hides sends no mutation.
    const onResize = () => look();
    document.addEventListener('focusin', onFocusIn, true);
    document.addEventListener('focusout', onFocusOut, true);
    window.addEventListener('resize', onResize);
    stopWatching = () => {
      observer.disconnect();
      document.removeEventListener('focusin', onFocusIn, true);
      document.removeEventListener('focusout', onFocusOut, true);
      window.removeEventListener('resize', onResize);
      last = null;
    };
  }
  return () => {
    watchers -= 1;
    if (watchers === 0) {
      stopWatching?.();
      stopWatching = null;
    }
  };
}

// Makes the element of `box` an area of the page that names the successors of its controls.
export function useFocusArea(box: RefObject<HTMLElement>, area: FocusArea) {
  const latest = useRef(area);
  latest.current = area;
  useLayoutEffect(() => {
    const element = box.current;
    if (element !== null) areaOf.set(element, latest);
  });
  useLayoutEffect(() => watch(), []);
}

// An area whose successor is its first control that takes the focus (a section's panel, whose
// controls come and go with its content).
export function useFirstControlArea(box: RefObject<HTMLElement>) {
  useFocusArea(box, { successors: () => controlsIn(box.current) });
}

// ---------- Dialogs ----------

// The traps that are set up, the latest last: only that one acts on a key.
const traps: object[] = [];

// Whether something on the page keeps the focus to itself, which then has the Escape key too.
export function focusTrapped(): boolean {
  return traps.length > 0;
}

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
// Shift+Tab go round its controls. It takes the focus when it is set up, with its ring drawn
// whatever opened it, since a key pressed next acts on it. In a modal one, a focus that has fallen
// out of it (onto the page's body, or elsewhere) comes back at the next Tab; one that is not modal
// leaves a focus outside it alone. When it goes away with the focus, the focus goes to the control
// `returnTo` names, else to the control that opened it, else on from there as that control's
// areas say. Of traps set up one over another, the latest alone acts.
export function useFocusTrap(container: RefObject<HTMLElement>, options: FocusTrapOptions = {}) {
  const latest = useRef(options);
  latest.current = options;
  const opener = useRef<LostFocus | null>(null);
  useFocusArea(container, {
    successors: () => [latest.current.returnTo?.()],
    inOrder: true,
    then: () => opener.current,
  });
  useLayoutEffect(() => {
    opener.current = currentFocus();
    const box = container.current;
    if (box === null) return undefined;
    (latest.current.initial?.current ?? focusables(box)[0])?.focus(SHOWN);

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
      const lastControl = controls.at(-1);
      let next: HTMLElement | undefined;
      if (first === undefined || lastControl === undefined) next = undefined;
      else if (!inside) next = event.shiftKey ? lastControl : first;
      else if (event.shiftKey && active === first) next = lastControl;
      else if (!event.shiftKey && active === lastControl) next = first;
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
    };
  }, []);
}
