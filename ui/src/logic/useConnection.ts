import { useRef, useState } from 'preact/hooks';
import * as T from '../texts';
import type { VpnStatus } from '../types';
import { createStatusController, type StatusController } from './status';

export const STATUS_POLL_MS = 3000;

const INITIAL_STATUS: VpnStatus = { connected: false, message: T.STATUS_DISCONNECTED };

export interface Connection {
  vpnStatus: VpnStatus;
  statusError: string;
  connectPending: boolean;
  connectError: string;
  // When the page saw the tunnel come up; null while it is down.
  connectedSince: number | null;
  // The one status request and its epoch, shared with the start-up load.
  status: StatusController;
  // A status that the start-up load read through `status`.
  applyLoadedStatus(status: VpnStatus): void;
  // Polls once at once and then every STATUS_POLL_MS; gives the function that stops the timer.
  startPolling(): () => void;
  // Connects, or disconnects while connected. The caller has checked that the button is enabled.
  toggle(mode: string, selectedPaths: string[]): void;
}

// The page's copy of the tunnel's state and the connect button's call.
export function useConnection(): Connection {
  const [vpnStatus, setVpnStatus] = useState<VpnStatus>(INITIAL_STATUS);
  const [statusError, setStatusError] = useState('');
  const [connectPending, setConnectPending] = useState(false);
  const [connectError, setConnectError] = useState('');
  const [connectedSince, setConnectedSince] = useState<number | null>(null);
  // The session clock counts from the moment the page saw the tunnel come up. It changes in the
  // same update as the status, so that no frame shows the card of one state with the clock of the
  // other.
  const connectedNow = useRef(INITIAL_STATUS.connected);
  const applyStatus = useRef((status: VpnStatus) => {
    setVpnStatus(status);
    if (status.connected === connectedNow.current) return;
    connectedNow.current = status.connected;
    setConnectedSince(status.connected ? Date.now() : null);
  }).current;

  const statusRef = useRef<StatusController | null>(null);
  if (statusRef.current === null) {
    statusRef.current = createStatusController({
      status(status) {
        applyStatus(status);
        setStatusError('');
      },
      statusError: setStatusError,
      connectPending: setConnectPending,
      connectError: setConnectError,
    });
  }
  const status = statusRef.current;

  return {
    vpnStatus,
    statusError,
    connectPending,
    connectError,
    connectedSince,
    status,
    applyLoadedStatus: applyStatus,
    startPolling() {
      void status.pollStatus();
      const poll = setInterval(() => void status.pollStatus(), STATUS_POLL_MS);
      return () => clearInterval(poll);
    },
    toggle(mode, selectedPaths) {
      void status.toggleConnection(vpnStatus.connected, mode, selectedPaths);
    },
  };
}
