import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invokeCommand, subscribeEvent } from '../bridge';
import { controlsIn, useFocusArea } from '../logic/focus';
import { useScrollStop } from '../logic/scrollStop';
import * as T from '../texts';
import type { PendingImportView, SubscriptionView } from '../types';
import { HeldButton } from './HeldButton';

// How often the back end is asked for a pending offer.
export const OFFER_POLL_MS = 1000;
export const OFFER_EVENT = 'subscription-import-offered';
const OFFER_QUESTION_ID = 'import-offer-question';

export interface ImportOfferProps {
  connected: boolean;
  // A connect or disconnect, a subscription command or an update install is under way.
  busy: boolean;
  configured: boolean;
  onAccepted: (view: SubscriptionView) => void;
  clearNodeChecks: () => void;
}

// The offer as the page keeps it: an object with a text id, or none. The host is outside input
// and is only ever shown as text.
function offerOf(reply: unknown): PendingImportView | null {
  if (reply === null || typeof reply !== 'object') return null;
  const { id, host } = reply as { id?: unknown; host?: unknown };
  if (typeof id !== 'string') return null;
  return { id, host: typeof host === 'string' ? host : '' };
}

// A subscription link handed over by the browser, shown above the connection card until the user
// accepts or dismisses it. The offer is polled at start, every second, on window focus and when
// the back end announces one.
export function ImportOfferPanel(props: ImportOfferProps) {
  const [importOffer, setImportOfferState] = useState<PendingImportView | null>(null);
  const [offerAccepting, setOfferAcceptingState] = useState(false);
  const [offerError, setOfferError] = useState('');
  // Mirrors for listeners and for two clicks before the next redraw.
  const offerRef = useRef<PendingImportView | null>(null);
  const acceptingRef = useRef(false);
  const pollInFlight = useRef(false);
  const alive = useRef(true);
  // When the offer goes away with the focus on one of its buttons (accepted, dismissed or
  // expired), the focus goes to the connection card's button, the next control of the workspace;
  // when its texts stop being a stop of their own, to its first button.
  const panel = useRef<HTMLElement>(null);
  const texts = useScrollStop();
  useFocusArea(panel, {
    successors: () => [
      ...controlsIn(panel.current),
      document.querySelector<HTMLElement>('.workspace .connect-button'),
      ...controlsIn(document.querySelector<HTMLElement>('.workspace')),
    ],
  });

  const setImportOffer = (offer: PendingImportView | null) => {
    // The error belongs to the offer it was shown for.
    if ((offer?.id ?? null) !== (offerRef.current?.id ?? null)) setOfferError('');
    offerRef.current = offer;
    setImportOfferState(offer);
  };
  const setOfferAccepting = (accepting: boolean) => {
    acceptingRef.current = accepting;
    setOfferAcceptingState(accepting);
  };

  const pollImportOffer = async () => {
    if (pollInFlight.current) return;
    pollInFlight.current = true;
    try {
      const reply = await invokeCommand('pending_import', {});
      if (alive.current) setImportOffer(offerOf(reply));
    } catch {
      // A failed poll changes nothing; the next one asks again.
    }
    pollInFlight.current = false;
  };

  // Started with the page, before its first paint (see PageRoot).
  useLayoutEffect(() => {
    alive.current = true;
    void pollImportOffer();
    let unsubscribe: (() => void) | null = null;
    subscribeEvent(OFFER_EVENT, () => void pollImportOffer()).then(
      (stop) => {
        if (alive.current) unsubscribe = stop;
        else stop();
      },
      () => {
        // Without the event the timer and the focus listener still find the offer.
      },
    );
    const onFocus = () => void pollImportOffer();
    window.addEventListener('focus', onFocus);
    const timer = setInterval(() => void pollImportOffer(), OFFER_POLL_MS);
    return () => {
      alive.current = false;
      unsubscribe?.();
      window.removeEventListener('focus', onFocus);
      clearInterval(timer);
    };
  }, []);

  const acceptDisabled = props.connected || props.busy || offerAccepting;

  const acceptImportOffer = async () => {
    const offer = offerRef.current;
    if (offer === null || props.connected || props.busy || acceptingRef.current) return;
    setOfferAccepting(true);
    setOfferError('');
    try {
      const view = await invokeCommand('accept_import', { id: offer.id });
      if (alive.current) {
        props.clearNodeChecks();
        props.onAccepted(view);
        setImportOffer(null);
      }
    } catch (error) {
      if (alive.current) setOfferError(errorText(error));
    }
    if (alive.current) setOfferAccepting(false);
  };

  const dismissImportOffer = async () => {
    const offer = offerRef.current;
    if (offer === null || acceptingRef.current) return;
    try {
      await invokeCommand('dismiss_import', { id: offer.id });
      if (alive.current) setImportOffer(null);
    } catch {
      if (alive.current) setOfferError(T.OFFER_DISMISS_FAILED);
    }
  };

  if (importOffer === null) return null;
  let acceptLabel: string = T.BUTTON_ADD_SUBSCRIPTION;
  if (offerAccepting) acceptLabel = T.OFFER_ACCEPTING;
  else if (props.configured) acceptLabel = T.BUTTON_REPLACE_SUBSCRIPTION;
  return (
    <section ref={panel} class="panel import-offer" aria-label={T.OFFER_LABEL}>
      {/* Where the panel is short, the question, the site and the texts scroll together, and the
          warning, the actions and the answer stay in view at the bottom of the panel. While they
          scroll, the keyboard scrolls them as a stop of its own, named by the question. */}
      <div
        {...texts.props}
        class="import-offer-body"
        role={texts.stop ? 'region' : undefined}
        aria-labelledby={texts.stop ? OFFER_QUESTION_ID : undefined}
      >
        <h2 id={OFFER_QUESTION_ID}>{props.configured ? T.OFFER_TITLE_REPLACE : T.OFFER_TITLE_ADD}</h2>
        {importOffer.host !== '' && (
          <p class="offer-host">
            {T.OFFER_HOST_PREFIX}
            <strong>{importOffer.host}</strong>
          </p>
        )}
        <div class="import-offer-text">
          <p>{T.OFFER_TEXT}</p>
          {props.configured && <p>{T.OFFER_REPLACE_NOTE}</p>}
        </div>
      </div>
      {props.connected && <p class="notice warning">{T.OFFER_DISCONNECT_FIRST}</p>}
      <div class="subscription-actions">
        <HeldButton
          type="button"
          class="button primary"
          disabled={acceptDisabled}
          onClick={() => void acceptImportOffer()}
        >
          {acceptLabel}
        </HeldButton>
        <HeldButton
          type="button"
          class="button secondary"
          disabled={offerAccepting}
          onClick={() => void dismissImportOffer()}
        >
          {T.BUTTON_CANCEL}
        </HeldButton>
      </div>
      {offerError !== '' && (
        <p class="notice error" role="alert">
          {offerError}
        </p>
      )}
    </section>
  );
}
