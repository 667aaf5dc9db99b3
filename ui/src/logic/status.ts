// The page's copy of the tunnel's status: one shared status request, and an epoch that keeps a
// status asked for before or during a connect or disconnect from overwriting what that call
// returned.
import { errorText, invokeCommand } from '../bridge';
import type { VpnStatus } from '../types';

export type Outcome = { ok: true; value: VpnStatus } | { ok: false; error: string };

export interface StatusRequest {
  // The epoch at the moment the request was sent.
  readonly epoch: number;
  readonly outcome: Promise<Outcome>;
}

export interface StatusSink {
  // An applied status: `vpnStatus` becomes it and `statusError` is emptied.
  status(status: VpnStatus): void;
  statusError(text: string): void;
  connectPending(pending: boolean): void;
  connectError(text: string): void;
}

export interface StatusController {
  readonly epoch: number;
  sharedStatusRequest(): StatusRequest;
  pollStatus(): Promise<void>;
  // Connects (`connected` false) or disconnects. The caller has checked that the button is enabled.
  toggleConnection(connected: boolean, mode: string, selectedPaths: string[]): Promise<void>;
}

export function createStatusController(sink: StatusSink): StatusController {
  let epoch = 0;
  let request: StatusRequest | null = null;
  let toggling = false;

  function sharedStatusRequest(): StatusRequest {
    if (request !== null) return request;
    const sent: StatusRequest = {
      epoch,
      outcome: invokeCommand('vpn_status', {}).then(
        (value): Outcome => {
          request = null;
          return { ok: true, value };
        },
        (error: unknown): Outcome => {
          request = null;
          return { ok: false, error: errorText(error) };
        },
      ),
    };
    request = sent;
    return sent;
  }

  async function pollStatus(): Promise<void> {
    const sent = sharedStatusRequest();
    const outcome = await sent.outcome;
    if (sent.epoch !== epoch) return;
    if (outcome.ok) sink.status(outcome.value);
    else sink.statusError(outcome.error);
  }

  async function toggleConnection(
    connected: boolean,
    mode: string,
    selectedPaths: string[],
  ): Promise<void> {
    // Two clicks dispatched before the page redraws must not start two calls.
    if (toggling) return;
    toggling = true;
    sink.connectPending(true);
    epoch += 1;
    sink.connectError('');
    let answer: Outcome;
    try {
      const value = connected
        ? await invokeCommand('stop_vpn', {})
        : await invokeCommand('start_vpn', { mode, selectedPaths });
      answer = { ok: true, value };
    } catch (error) {
      answer = { ok: false, error: errorText(error) };
    }
    if (answer.ok) {
      sink.status(answer.value);
    } else {
      sink.connectError(answer.error);
      await pollStatus();
    }
    epoch += 1;
    sink.connectPending(false);
    toggling = false;
  }

  return {
    get epoch() {
      return epoch;
    },
    sharedStatusRequest,
    pollStatus,
    toggleConnection,
  };
}
