import {
  connectionCaption,
  degraded,
  pillState,
  pillText,
  sessionClock,
} from '../logic/connection';
import { useClockValue } from '../logic/clock';
import { useScrollStop } from '../logic/scrollStop';
import { parseServerName } from '../logic/servers';
import * as T from '../texts';
import type { ServerSummary, VpnStatus } from '../types';
import { HeldButton } from './HeldButton';

interface PillProps {
  status: VpnStatus;
  statusError: string;
  connectPending: boolean;
}

export function StatusPill(props: PillProps) {
  const state = pillState(props.status);
  return (
    <span role="status" class={state ? `status-pill ${state}` : 'status-pill'}>
      <i />
      {pillText(props)}
    </span>
  );
}

interface CardProps {
  status: VpnStatus;
  selectedServer: ServerSummary | null;
  modeLabel: string;
  connectedSince: number | null;
  label: string;
  disabled: boolean;
  onToggle: () => void;
}

function PowerIcon() {
  return (
    <svg aria-hidden="true" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2">
      <path d="M12 3v9M6.4 5.8a8 8 0 1 0 11.2 0" />
    </svg>
  );
}

export function ConnectionCard(props: CardProps) {
  const { status, selectedServer } = props;
  return (
    <section
      class={status.connected ? 'connection-card is-connected' : 'connection-card'}
      aria-label={T.CARD_LABEL}
    >
      <div class="connection-info">
        <div class="connection-symbol" aria-hidden="true">
          {T.CONNECTION_SYMBOL}
        </div>
        <div>
          <p class="connection-caption">{connectionCaption(status)}</p>
          <h2>
            {selectedServer ? parseServerName(selectedServer.name).displayName : T.TITLE_NO_SERVER}
          </h2>
          <div class="connection-meta">
            <span>{selectedServer ? selectedServer.protocol : T.META_NO_SERVER}</span>
            <span>{T.META_SEPARATOR}</span>
            <span>{props.modeLabel}</span>
            {props.connectedSince !== null && <SessionTime since={props.connectedSince} />}
          </div>
        </div>
      </div>
      {/* Pressed, it keeps the focus while the call runs and the button is disabled. */}
      <HeldButton
        type="button"
        class={status.connected ? 'connect-button disconnect' : 'connect-button'}
        disabled={props.disabled}
        onClick={props.onToggle}
      >
        <PowerIcon />
        {props.label}
      </HeldButton>
    </section>
  );
}

// The one part of the card that follows the page clock.
function SessionTime({ since }: { since: number }) {
  const text = useClockValue((now) => sessionClock(since, now));
  return <span class="session-time">{text}</span>;
}

interface NoticeProps {
  status: VpnStatus;
  statusError: string;
  connectError: string;
}

export function ConnectionNotices({ status, statusError, connectError }: NoticeProps) {
  return (
    <>
      {connectError !== '' && <CardNotice kind="error" text={connectError} />}
      {statusError !== '' && <CardNotice kind="error" text={statusError + T.STATUS_ERROR_SUFFIX} />}
      {degraded(status) && <CardNotice kind="warning" text={T.DEGRADED_NOTICE} />}
    </>
  );
}

// A notice of the card, an alert when it tells of an error. Where the window is too low for its
// whole text it scrolls it, and is then a stop of the keyboard, named by its text.
function CardNotice({ kind, text }: { kind: 'error' | 'warning'; text: string }) {
  const scroll = useScrollStop();
  let role: 'alert' | 'note' | undefined;
  if (kind === 'error') role = 'alert';
  else if (scroll.stop) role = 'note';
  return (
    <p {...scroll.props} class={`notice ${kind}`} role={role} aria-label={scroll.stop ? text : undefined}>
      {text}
    </p>
  );
}
