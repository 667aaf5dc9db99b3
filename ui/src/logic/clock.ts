import { createContext } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';

// The page clock `now`, moved on by one timer of the page. Only what shows time reads it (the
// session clock and the node badges), each subscribing on its own, so a tick redraws those and
// nothing else.
export interface PageClock {
  now(): number;
  // Sets `now` to the current time and tells every subscriber.
  tick(): void;
  subscribe(listener: (now: number) => void): () => void;
}

export function createPageClock(start = Date.now()): PageClock {
  let now = start;
  const listeners = new Set<(now: number) => void>();
  return {
    now: () => now,
    tick() {
      now = Date.now();
      for (const listener of [...listeners]) listener(now);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const ClockContext = createContext<PageClock>(createPageClock());

// A value worked out from the clock `now`. The component redraws when a tick changes the value,
// not at every tick; with `active` false it does not follow the clock at all.
export function useClockValue<T>(derive: (now: number) => T, active = true): T {
  const clock = useContext(ClockContext);
  const [, redraw] = useState(0);
  const value = derive(clock.now());
  const latest = useRef({ derive, value });
  latest.current = { derive, value };
  useEffect(() => {
    if (!active) return undefined;
    return clock.subscribe((now) => {
      if (latest.current.derive(now) !== latest.current.value) redraw((n) => n + 1);
    });
  }, [clock, active]);
  return value;
}
