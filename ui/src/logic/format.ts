import { PROCESS_WORD_FEW, PROCESS_WORD_MANY, PROCESS_WORD_ONE } from '../texts';

// A process count in words, by the Russian plural rule: 1 процесс, 3 процесса, 5 процессов.
export function formatProcessCount(n: number): string {
  const lastTwo = n % 100;
  const last = n % 10;
  let word = PROCESS_WORD_MANY;
  if (lastTwo >= 11 && lastTwo <= 14) word = PROCESS_WORD_MANY;
  else if (last === 1) word = PROCESS_WORD_ONE;
  else if (last >= 2 && last <= 4) word = PROCESS_WORD_FEW;
  return `${n} ${word}`;
}
