import type { Ref } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

// What a box that scrolls is read in, where one of the edges of its view may cut it: the lines of
// its text, or the rows of a list (its children).
export type FadeUnit = 'lines' | 'rows';

// The custom properties the box carries: how much of the line (or row) that an edge of its view
// cuts through shows inside the view, in px; 0 where that edge cuts none. The style sheet fades
// just that much out at that edge, so that what the box shows ends on a whole line, and the line
// it cuts fades away toward the edge.
export const CUT_ABOVE = '--cut-above';
export const CUT_BELOW = '--cut-below';

// Letters that reach this close to an edge of the view, or past it, are cut there: the edge's own
// row of pixels would show them (a view's edges lie between pixels or inside one).
const EDGE_PX = 1;
// How far the pixels of letters reach past their measured bounds: their edges are smoothed, and
// the bounds rounded.
const INK_BLEED_PX = 1;

// A line or a row where the page draws it: its box, and the band its letters are drawn in (a
// line's box has room above and below its letters; an edge through that room cuts no letter).
interface Unit {
  top: number;
  bottom: number;
  inkTop: number;
  inkBottom: number;
}

// How far the letters of `text` reach above and below its box, in px (negative: they keep
// inside it), as the page's font draws them; null where that cannot be measured.
interface Ink {
  above: number;
  below: number;
}
const inks = new Map<string, Ink | null>();
let measure: CanvasRenderingContext2D | null | undefined;

function inkOf(text: Text): Ink | null {
  const letters = text.data.trim();
  const parent = text.parentElement;
  if (letters === '' || parent === null) return null;
  const style = getComputedStyle(parent);
  const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  const key = `${font}\n${letters}`;
  if (!inks.has(key)) {
    if (measure === undefined) {
      try {
        measure = document.createElement('canvas').getContext('2d');
      } catch {
        measure = null;
      }
    }
    let ink: Ink | null = null;
    if (measure) {
      measure.font = font;
      const m = measure.measureText(letters);
      if (Number.isFinite(m.actualBoundingBoxAscent) && Number.isFinite(m.fontBoundingBoxAscent)) {
        ink = {
          above: m.actualBoundingBoxAscent - m.fontBoundingBoxAscent,
          below: m.actualBoundingBoxDescent - m.fontBoundingBoxDescent,
        };
      }
    }
    // The texts of a page are few; a long-lived page keeps no more than these.
    if (inks.size > 500) inks.clear();
    inks.set(key, ink);
  }
  return inks.get(key) ?? null;
}

// The `unit`s of `box`'s content, where the page draws them.
function unitsOf(box: HTMLElement, unit: FadeUnit): Unit[] {
  if (unit === 'rows') {
    // A row is drawn to its edges: it is cut by an edge of the view that it passes.
    return [...box.children].map((row) => {
      const { top, bottom } = row.getBoundingClientRect();
      return { top, bottom, inkTop: top + EDGE_PX, inkBottom: bottom - EDGE_PX };
    });
  }
  const lines: Unit[] = [];
  const range = document.createRange();
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let text = walker.nextNode() as Text | null; text !== null; text = walker.nextNode() as Text | null) {
    const ink = inkOf(text);
    range.selectNodeContents(text);
    for (const { top, bottom, height } of range.getClientRects()) {
      if (height <= 0) continue;
      // Where the letters cannot be measured, the whole box counts as drawn.
      lines.push({
        top,
        bottom,
        inkTop: top - (ink?.above ?? 0) - INK_BLEED_PX,
        inkBottom: bottom + (ink?.below ?? 0) + INK_BLEED_PX,
      });
    }
  }
  return lines;
}

// How much of the line (or row) whose letters each edge of `box`'s view passes through shows
// inside the view, whole px; 0 at an edge that cuts no letter.
export function edgeCuts(box: HTMLElement, unit: FadeUnit): { above: number; below: number } {
  const top = box.getBoundingClientRect().top + box.clientTop;
  const bottom = top + box.clientHeight;
  let above = 0;
  let below = 0;
  for (const line of unitsOf(box, unit)) {
    if (line.inkTop < top + EDGE_PX && line.inkBottom > top) above = Math.max(above, line.bottom - top);
    if (line.inkTop < bottom && line.inkBottom > bottom - EDGE_PX) below = Math.max(below, bottom - line.top);
  }
  return { above: Math.ceil(above), below: Math.ceil(below) };
}

// Keeps `CUT_ABOVE` and `CUT_BELOW` on a box that scrolls, in its own style (which the page
// draws nothing else into): worked out when it scrolls, when it or what it holds changes size and
// when its content changes, never while the page is drawn. Returns the box's ref, which also sets
// `forward`.
export function useEdgeFades<T extends HTMLElement>(unit: FadeUnit, forward?: Ref<T>) {
  const watched = useRef<(() => void) | null>(null);
  const ref = useRef((box: T | null) => {
    watched.current?.();
    watched.current = null;
    if (typeof forward === 'function') forward(box);
    else if (forward) forward.current = box;
    if (box === null || typeof ResizeObserver === 'undefined') return;
    const look = () => {
      const cuts = edgeCuts(box, unit);
      for (const [name, px] of [
        [CUT_ABOVE, cuts.above],
        [CUT_BELOW, cuts.below],
      ] as const) {
        const value = `${px}px`;
        if (box.style.getPropertyValue(name) !== value) box.style.setProperty(name, value);
      }
    };
    const sizes = new ResizeObserver(look);
    const observeAll = () => {
      sizes.disconnect();
      sizes.observe(box);
      for (const child of box.children) sizes.observe(child);
    };
    observeAll();
    const content = new MutationObserver(() => {
      observeAll();
      look();
    });
    content.observe(box, { childList: true, subtree: true, characterData: true });
    box.addEventListener('scroll', look, { passive: true });
    watched.current = () => {
      sizes.disconnect();
      content.disconnect();
      box.removeEventListener('scroll', look);
    };
  }).current;
  useLayoutEffect(() => () => watched.current?.(), []);
  return ref;
}
