import { badgeClass, badgeText, badgeTooltip, checkProgress } from '../logic/nodeChecks';
import { useClockValue } from '../logic/clock';
import type { NodeChecks } from '../logic/nodeChecks';
import * as T from '../texts';
import type { NodeCheckEntry } from '../types';
import { HeldButton } from './HeldButton';

interface NodeCheckToolsProps {
  nodeChecks: NodeChecks;
  serverCount: number;
  locked: boolean;
  statusError: string;
  connected: boolean;
}

// The check button, its progress line, a hint and the last start or stop failure.
export function NodeCheckTools({ nodeChecks, ...props }: NodeCheckToolsProps) {
  const { running } = nodeChecks;
  return (
    <div class="node-check-tools">
      <div class="node-check-line">
        <HeldButton
          type="button"
          class="button secondary"
          disabled={!running && (props.locked || props.statusError !== '')}
          onClick={running ? nodeChecks.cancel : nodeChecks.start}
        >
          {running ? T.BUTTON_STOP_CHECK : T.BUTTON_CHECK_ALL}
        </HeldButton>
        <span role="status">{checkProgress(running, nodeChecks.results, props.serverCount)}</span>
      </div>
      <p>{props.connected ? T.CHECK_HINT_CONNECTED : T.CHECK_HINT}</p>
      {nodeChecks.error !== '' && <p role="alert">{nodeChecks.error}</p>}
    </div>
  );
}

const STALE_CLASS = 'node-badge stale';

// A server row's check result; it turns stale five minutes after the check. Only a result with a
// check time follows the page clock, and the badge redraws only when it turns stale.
export function NodeBadge({ result }: { result: NodeCheckEntry | null }) {
  const timed = result !== null && result.checkedAt !== null && result.checkedAt !== 0;
  const className = useClockValue((now) => badgeClass(result, now), timed);
  const stale = className === STALE_CLASS;
  return (
    <span class={className} title={badgeTooltip(result)}>
      {badgeText(result)}
      {stale && <small>{T.BADGE_STALE_LINE}</small>}
    </span>
  );
}
