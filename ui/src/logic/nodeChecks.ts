import { useMemo, useRef, useState } from 'preact/hooks';
import type { NodeCheckEntry } from '../types';

export interface NodeChecks {
  running: boolean;
  results: NodeCheckEntry[];
  error: string;
  clear(): void;
}

// The page's node-check state. Results are dropped whenever the list of server ids changes; a new
// subscription with the same ids in the same order keeps them.
export function useNodeChecks(serverIds: readonly string[]): NodeChecks {
  const [running, setRunning] = useState(false);
  const [results, setResults] = useState<NodeCheckEntry[]>([]);
  const [error, setError] = useState('');
  const joined = serverIds.join('|');
  const lastJoined = useRef(joined);
  if (lastJoined.current !== joined) {
    lastJoined.current = joined;
    if (running) setRunning(false);
    if (results.length > 0) setResults([]);
    if (error !== '') setError('');
  }
  return useMemo(
    () => ({
      running,
      results,
      error,
      clear() {
        setRunning(false);
        setResults([]);
      },
    }),
    [running, results, error],
  );
}
