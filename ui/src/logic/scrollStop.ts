import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEdgeFades } from './edgeFades';
import { FOCUSABLE } from './focus';

// What a box of text may lose at its end without scrolling: its padding, or the room after its
// last line, so that no scroll bar shows for a pixel or two of it.
export const SCROLL_SLACK_PX = 2;

// Whether a box of text must scroll, and be a Tab stop of its own: while it hides more of its
// content than `SCROLL_SLACK_PX` and holds no control, the keyboard reaches what it hides only by
// scrolling the box itself. Browsers differ here (one makes any such box a stop by itself, with a
// ring of its own; another never does), so the page decides: the box scrolls and is a stop
// exactly then (the style sheet lets it scroll only as a stop), draws the page's ring and carries
// the name it is given. Worked out after each redraw and whenever the box or its content changes
// size, never while the page is drawn. Where an edge of its view cuts a line, the box fades that
// line out (`useEdgeFades`). Spread `props` on the box.
export function useScrollStop() {
  const [stop, setStop] = useState(false);
  const box = useRef<HTMLElement | null>(null);
  const observer = useRef<ResizeObserver | null>(null);
  const fades = useEdgeFades<HTMLElement>('lines');
  const look = useRef(() => {
    const element = box.current;
    if (element === null) return;
    const scrolls = element.scrollHeight - element.clientHeight > SCROLL_SLACK_PX;
    const ownControl = [...element.querySelectorAll(FOCUSABLE)].some((control) => control !== element);
    setStop(scrolls && !ownControl);
  }).current;
  const ref = useRef((element: HTMLElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    box.current = element;
    fades(element);
    if (element === null || typeof ResizeObserver === 'undefined') return;
    observer.current = new ResizeObserver(look);
    observer.current.observe(element);
    for (const child of element.children) observer.current.observe(child);
  }).current;
  useLayoutEffect(look);
  useLayoutEffect(() => () => observer.current?.disconnect(), []);
  return { props: { ref, tabIndex: stop ? 0 : undefined }, stop };
}
