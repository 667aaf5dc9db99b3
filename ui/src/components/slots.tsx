// Areas of the page whose behaviour is not built yet. Each keeps its place in the layout and the
// inputs that the frame hands it, so filling one in changes no other file.
import type { SubscriptionView } from '../types';

export interface ImportOfferProps {
  connected: boolean;
  busy: boolean;
  configured: boolean;
  onAccepted: (view: SubscriptionView) => void;
  clearNodeChecks: () => void;
}

export function ImportOfferPanel(_props: ImportOfferProps) {
  return null;
}
