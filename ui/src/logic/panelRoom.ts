import type { RefObject } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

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
