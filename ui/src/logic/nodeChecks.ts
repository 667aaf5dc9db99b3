import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, invokeCommand } from '../bridge';
import * as T from '../texts';
import type { NodeCheckEntry } from '../types';

// How often a run's progress is asked for.
export const NODE_POLL_MS = 250;
// A result older than this is shown as stale.
export const STALE_AFTER_MS = 300_000;

export interface NodeChecks {
  running: boolean;
  results: NodeCheckEntry[];
  error: string;
  start(): void;
  cancel(): void;
  clear(): void;
}

const unfinished = (state: string) => state === 'queued' || state === 'checking';

// The page's node-check controller. It follows a run of `check_nodes` with `node_check_status`
// polls and takes the run's answer as final. Results are dropped whenever the list of server ids
// changes; a new subscription with the same ids in the same order keeps them.
export function useNodeChecks(serverIds: readonly string[]): NodeChecks {
  const [running, setRunning] = useState(false);
  const [results, setResults] = useState<NodeCheckEntry[]>([]);
  const [error, setError] = useState('');
  const runInFlight = useRef(false);
  const runNumber = useRef(0);
  const ids = useRef(serverIds);
  ids.current = serverIds;
  const alive = useRef(true);
  const pollTimer = useRef<ReturnType<typeof setInterval> | null>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (pollTimer.current !== null) clearInterval(pollTimer.current);
    };
  }, []);

  const joined = serverIds.join('|');
  const lastJoined = useRef(joined);
  if (lastJoined.current !== joined) {
    lastJoined.current = joined;
    if (running) setRunning(false);
    if (results.length > 0) setResults([]);
    if (error !== '') setError('');
  }

  const start = async () => {
    if (runInFlight.current) return;
    runInFlight.current = true;
    runNumber.current += 1;
    const run = runNumber.current;
    setError('');
    setRunning(true);
    setResults(
      ids.current.map((serverId) => ({ serverId, state: 'queued', latencyMs: null, checkedAt: null })),
    );

    // Progress of this run only, one request at a time; an idle table never shows mid-run.
    let statusOutstanding = false;
    const timer = setInterval(() => {
      if (statusOutstanding) return;
      statusOutstanding = true;
      invokeCommand('node_check_status', {})
        .then(
          (state) => {
            if (!alive.current || !runInFlight.current || runNumber.current !== run) return;
            if (!state.running) return;
            setRunning(true);
            setResults(state.results);
          },
          () => {
            // A failed poll shows nothing; the next firing asks again.
          },
        )
        .finally(() => {
          statusOutstanding = false;
        });
    }, NODE_POLL_MS);
    pollTimer.current = timer;

    try {
      const final = await invokeCommand('check_nodes', {});
      if (alive.current) {
        setRunning(final.running);
        setResults(final.results);
      }
    } catch (failure) {
      if (alive.current) {
        setError(errorText(failure));
        setRunning(false);
        setResults((current) =>
          current.map((entry) =>
            unfinished(entry.state) ? { ...entry, state: 'cancelled' } : entry,
          ),
        );
      }
    }
    runInFlight.current = false;
    clearInterval(timer);
    if (pollTimer.current === timer) pollTimer.current = null;
  };

  return {
    running,
    results,
    error,
    start() {
      void start();
    },
    // The run goes on being shown until `check_nodes` answers with its final state.
    cancel() {
      invokeCommand('cancel_node_checks', {}).catch(() => {
        if (alive.current) setError(T.CHECK_STOP_FAILED);
      });
    },
    clear() {
      setRunning(false);
      setResults([]);
    },
  };
}

export function isStale(result: NodeCheckEntry, now: number): boolean {
  return result.checkedAt !== null && result.checkedAt !== 0 && now - result.checkedAt > STALE_AFTER_MS;
}

export function badgeText(result: NodeCheckEntry | null): string {
  switch (result?.state) {
    case undefined:
    case 'cancelled':
      return T.BADGE_UNCHECKED;
    case 'queued':
      return T.BADGE_QUEUED;
    case 'checking':
      return T.BADGE_CHECKING;
    case 'reachable':
      // The back end gives a latency with every reachable result.
      if (typeof result.latencyMs === 'number') return `${result.latencyMs}${T.BADGE_LATENCY_UNIT}`;
      return T.BADGE_NO_RESPONSE;
    case 'error':
      return T.BADGE_ERROR;
    default:
      return T.BADGE_NO_RESPONSE;
  }
}

function badgeHint(result: NodeCheckEntry | null): string {
  switch (result?.state) {
    case 'reachable':
      return T.HINT_REACHABLE;
    case 'no_response':
      return T.HINT_NO_RESPONSE;
    case 'error':
      return T.HINT_ERROR;
    default:
      return T.HINT_UNCHECKED;
  }
}

// The local time of day at which a result was found, as the Russian locale writes it.
function timeOfDay(ms: number): string {
  return new Date(ms).toLocaleTimeString('ru-RU', {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hourCycle: 'h23',
  });
}

export function badgeTooltip(result: NodeCheckEntry | null): string {
  const hint = badgeHint(result);
  if (result === null || result.checkedAt === null || result.checkedAt === 0) return hint;
  return hint + T.CHECKED_AT_PREFIX + timeOfDay(result.checkedAt) + T.CHECKED_AT_SUFFIX;
}

export function badgeClass(result: NodeCheckEntry | null, now: number): string {
  if (result === null) return 'node-badge unchecked';
  return `node-badge ${isStale(result, now) ? 'stale' : result.state}`;
}

export function checkProgress(
  running: boolean,
  results: readonly NodeCheckEntry[],
  serverCount: number,
): string {
  if (!running) return T.CHECK_IDLE_LINE;
  const done = results.filter((entry) => !unfinished(entry.state)).length;
  return `${T.CHECK_PROGRESS_PREFIX} ${done}${T.CHECK_PROGRESS_OF}${serverCount}`;
}
