import type { RefObject } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

// The attribute that a section's panel carries while it has no room to show anything of its own;
// the style sheet then draws nothing of it.
export const NO_ROOM = 'data-no-room';

// Whether the panel, scrolled to its top, shows the first line of its heading whole: less than
// that is a sliver of border and scroll bar, which says nothing.
export function headingFits(panel: HTMLElement): boolean {
  const heading = panel.querySelector('h2') ?? panel.firstElementChild;
  if (heading === null) return panel.clientHeight > 0;
  const range = document.createRange();
  range.selectNodeContents(heading);
  const line = range.getClientRects()[0] ?? heading.getBoundingClientRect();
  const top = panel.getBoundingClientRect().top + panel.clientTop;
  // Half a pixel for the rounding of fractional boxes.
  return line.bottom + panel.scrollTop - top <= panel.clientHeight + 0.5;
}

// Watches the panel of the active section in `workspace`: while it is too low to show the first
// line of its heading it carries `NO_ROOM`, and as soon as it has room again it does not. The
// mark is set when the panel's or its heading's size changes, after the layout and before the page
// is painted, so no frame shows a sliver. Hiding the panel leaves its box as it is, so the mark
// never changes the room that decides it. When the panel goes with the focus inside it, the page's
// focus keeper (`focus.ts`) moves the focus on to the navigation item of the shown section, the
// control that stands for the panel.
export function useSectionPanelRoom(workspace: RefObject<HTMLElement>) {
  const watched = useRef<{ panel: HTMLElement; observer: ResizeObserver } | null>(null);
  useLayoutEffect(() => {
    const panel = workspace.current?.querySelector<HTMLElement>(':scope > .panel:not(.import-offer)') ?? null;
    if (watched.current?.panel === panel) return;
    watched.current?.observer.disconnect();
    watched.current = null;
    if (panel === null || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      const fits = headingFits(panel);
      if (fits === !panel.hasAttribute(NO_ROOM)) return;
      panel.toggleAttribute(NO_ROOM, !fits);
    });
    observer.observe(panel);
    // A heading that wraps or changes its type moves its first line without resizing the panel.
    const heading = panel.querySelector('h2');
    if (heading !== null) observer.observe(heading);
    watched.current = { panel, observer };
  });
  useLayoutEffect(() => () => watched.current?.observer.disconnect(), []);
}

// What the column's spacing adds to the spacing it keeps where it gives way: above each of the
// card's notices 12px (the card's 23px and the notices' 12px below and above meet instead of
// adding up), and below the offer 8px (24px instead of 16px).
export const NOTICE_SPACING_PX = 12;
export const OFFER_SPACING_PX = 8;

const px = (value: string) => parseFloat(value) || 0;

// How far the workspace's column reaches past the workspace's content box, when it does not fit.
function overflow(workspace: HTMLElement, footer: HTMLElement): number {
  const box = workspace.getBoundingClientRect();
  const end = box.top + workspace.clientTop + workspace.clientHeight - px(getComputedStyle(workspace).paddingBottom);
  return footer.getBoundingClientRect().bottom + px(getComputedStyle(footer).marginBottom) - end;
}

// What the parts of the column that give way (the section's panel, the offer's texts, the card's
// notices) have above their least heights.
function giving(parts: readonly HTMLElement[]): number {
  let room = 0;
  for (const part of parts) {
    const style = getComputedStyle(part);
    const least = part.classList.contains('panel')
      ? px(style.borderTopWidth) + px(style.borderBottomWidth)
      : px(style.minHeight);
    room += Math.max(0, part.getBoundingClientRect().height - least);
  }
  return room;
}

// Whether the column's spacing is to give way now (`close`: as it is): only where the column does
// not fit with it once every other part that gives way has given all it has (the last resort),
// and no longer as soon as what those parts have again covers the spacing.
export function spacingGivesWay(workspace: HTMLElement, close: boolean): boolean {
  const notices = [...workspace.querySelectorAll<HTMLElement>(':scope > .notice')];
  const offer = workspace.querySelector<HTMLElement>(':scope > .import-offer');
  const panel = workspace.querySelector<HTMLElement>(':scope > .panel:not(.import-offer)');
  const footer = workspace.querySelector<HTMLElement>(':scope > .workspace-footer');
  const spacing = notices.length * NOTICE_SPACING_PX + (offer ? OFFER_SPACING_PX : 0);
  // Where the page scrolls as a whole (a narrow page), nothing needs to give way.
  if (spacing === 0 || panel === null || footer === null) return false;
  if (getComputedStyle(panel).overflowY === 'visible') return false;
  const over = overflow(workspace, footer);
  if (!close) return over > 0.5;
  const body = offer?.querySelector<HTMLElement>(':scope > .import-offer-body') ?? null;
  const room = giving([panel, ...notices, ...(body ? [body] : [])]) - Math.max(0, over);
  return room < spacing - 0.5;
}

// Keeps `spacingGivesWay` for the workspace: worked out when the window or the column's fixed
// parts change size and after every change of the column's content, never while the page is
// drawn. The change it makes moves only the parts that give way, which it does not watch.
export function useSpacingGivesWay(workspace: RefObject<HTMLElement>): boolean {
  const [close, setClose] = useState(false);
  const closeNow = useRef(close);
  useLayoutEffect(() => {
    const element = workspace.current;
    if (element === null || typeof ResizeObserver === 'undefined') return undefined;
    const look = () => {
      const next = spacingGivesWay(element, closeNow.current);
      if (next === closeNow.current) return;
      closeNow.current = next;
      setClose(next);
    };
    const sizes = new ResizeObserver(look);
    sizes.observe(element);
    for (const fixed of element.querySelectorAll(':scope > .topbar, :scope > .connection-card, :scope > .workspace-footer')) {
      sizes.observe(fixed);
    }
    const content = new MutationObserver(look);
    content.observe(element, { childList: true, subtree: true, characterData: true });
    return () => {
      sizes.disconnect();
      content.disconnect();
    };
  }, []);
  return close;
}
