import { useRef, useState } from 'preact/hooks';
import { errorText, invokeCommand } from '../bridge';
import * as T from '../texts';
import { EMPTY_SUBSCRIPTION, type SubscriptionView } from '../types';
import type { Connection } from './useConnection';

// How long the first paint waits for the stored subscription before the page shows itself
// without it. The answer comes from a file on the local disk, well within this.
export const FIRST_PAINT_HOLD_MS = 400;

export interface SubscriptionArea {
  subscription: SubscriptionView;
  subscriptionBusy: boolean;
  // Takes effect at once, for listeners and for two events before the next redraw.
  busyNow(): boolean;
  subscriptionError: string;
  // Whether the start-up load has read the stored subscription (or failed to). Until then the page
  // cannot tell a user with a subscription from one without, and says neither.
  subscriptionKnown: boolean;
  // While the first paint waits for the stored subscription, the page is laid out but not shown.
  holdingFirstPaint: boolean;
  linkDialogOpen: boolean;
  openLinkDialog(): void;
  closeLinkDialog(): void;
  linkDraft: string;
  setLinkDraft(draft: string): void;
  // The start-up load: reads the stored subscription and, while the tunnel is down, refreshes it.
  // Gives the function that stops it applying anything.
  load(connection: Pick<Connection, 'status' | 'applyLoadedStatus'>): () => void;
  // Each refuses while a subscription command is in flight or while `blocked`.
  selectServer(serverId: string, blocked: boolean): void;
  refreshServers(blocked: boolean, clearNodeChecks: () => void): void;
  submitLinkDraft(clearNodeChecks: () => void): void;
  // A browser offer that the user accepted brought this view.
  acceptOffer(view: SubscriptionView): void;
}

// The page's copy of the subscription, its commands and the link dialog.
export function useSubscription(): SubscriptionArea {
  const [subscription, setSubscription] = useState<SubscriptionView>(EMPTY_SUBSCRIPTION);
  const [subscriptionBusy, setSubscriptionBusyState] = useState(true);
  const [subscriptionError, setSubscriptionError] = useState('');
  const [subscriptionKnown, setSubscriptionKnown] = useState(false);
  const [holdingFirstPaint, setHoldingFirstPaint] = useState(true);
  const [linkDialogOpen, setLinkDialogOpen] = useState(false);
  const [linkDraft, setLinkDraftState] = useState('');

  const busyRef = useRef(true);
  const draftRef = useRef('');
  const setSubscriptionBusy = (busy: boolean) => {
    busyRef.current = busy;
    setSubscriptionBusyState(busy);
  };
  const setLinkDraft = (draft: string) => {
    draftRef.current = draft;
    setLinkDraftState(draft);
  };

  const load: SubscriptionArea['load'] = ({ status, applyLoadedStatus }) => {
    let alive = true;
    const hold = setTimeout(() => setHoldingFirstPaint(false), FIRST_PAINT_HOLD_MS);
    const known = () => {
      clearTimeout(hold);
      setSubscriptionKnown(true);
      setHoldingFirstPaint(false);
    };
    const run = async () => {
      let view: SubscriptionView;
      try {
        view = await invokeCommand('get_subscription', {});
      } catch (error) {
        if (!alive) return;
        setSubscription(EMPTY_SUBSCRIPTION);
        setSubscriptionError(errorText(error));
        setSubscriptionBusy(false);
        known();
        return;
      }
      if (!alive) return;
      setSubscription(view);
      setSubscriptionError('');
      known();
      if (view.configured) {
        const request = status.sharedStatusRequest();
        const outcome = await request.outcome;
        if (alive && outcome.ok && request.epoch === status.epoch) {
          applyLoadedStatus(outcome.value);
          if (!outcome.value.connected) {
            try {
              const fresh = await invokeCommand('refresh_subscription', {});
              if (alive) setSubscription(fresh);
            } catch {
              if (alive) setSubscriptionError(T.REFRESH_AT_START_FAILED);
            }
          }
        }
      }
      if (alive) setSubscriptionBusy(false);
    };
    void run();
    return () => {
      alive = false;
      clearTimeout(hold);
    };
  };

  // Runs one subscription command; `subscriptionBusy` keeps a second from starting meanwhile.
  const runCommand = async (
    command: () => Promise<SubscriptionView>,
    onSuccess: (view: SubscriptionView) => void,
  ) => {
    setSubscriptionBusy(true);
    setSubscriptionError('');
    try {
      onSuccess(await command());
    } catch (error) {
      setSubscriptionError(errorText(error));
    }
    setSubscriptionBusy(false);
  };

  return {
    subscription,
    subscriptionBusy,
    busyNow: () => busyRef.current,
    subscriptionError,
    subscriptionKnown,
    holdingFirstPaint,
    linkDialogOpen,
    openLinkDialog: () => setLinkDialogOpen(true),
    closeLinkDialog: () => setLinkDialogOpen(false),
    linkDraft,
    setLinkDraft,
    load,
    selectServer(serverId, blocked) {
      if (blocked || busyRef.current) return;
      void runCommand(
        () => invokeCommand('select_server', { serverId }),
        (view) => setSubscription(view),
      );
    },
    refreshServers(blocked, clearNodeChecks) {
      if (busyRef.current || blocked) return;
      void runCommand(
        () => invokeCommand('refresh_subscription', {}),
        (view) => {
          clearNodeChecks();
          setSubscription(view);
        },
      );
    },
    submitLinkDraft(clearNodeChecks) {
      const subscriptionUrl = draftRef.current.trim();
      if (busyRef.current || subscriptionUrl === '') return;
      void runCommand(
        () => invokeCommand('import_subscription', { subscriptionUrl }),
        (view) => {
          clearNodeChecks();
          setSubscription(view);
          setLinkDraft('');
          setLinkDialogOpen(false);
        },
      );
    },
    acceptOffer(view) {
      setSubscription(view);
      setSubscriptionError('');
      setLinkDialogOpen(false);
    },
  };
}
