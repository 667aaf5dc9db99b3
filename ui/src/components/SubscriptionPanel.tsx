import { useRef } from 'preact/hooks';
import { useFirstControlArea } from '../logic/focus';
import * as T from '../texts';
import type { SubscriptionView } from '../types';
import { BrandMark } from './BrandMark';
import { HeldButton } from './HeldButton';
import { ProviderButtons } from './ProviderButtons';

interface SubscriptionPanelProps {
  subscription: SubscriptionView;
  // False until the start-up load has read the stored subscription: the panel then says neither
  // that a subscription is added nor that one is missing.
  subscriptionKnown: boolean;
  subscriptionBusy: boolean;
  subscriptionError: string;
  locked: boolean;
  onRefresh: () => void;
  onOpenLinkDialog: () => void;
}

export function SubscriptionPanel(props: SubscriptionPanelProps) {
  const { subscription } = props;
  const configured = subscription.configured;
  let primaryLabel: string = T.BUTTON_ADD_SUBSCRIPTION;
  if (props.subscriptionBusy) primaryLabel = T.BUTTON_UPDATING;
  else if (configured) primaryLabel = T.BUTTON_REFRESH_SERVERS;
  const panel = useRef<HTMLElement>(null);
  useFirstControlArea(panel);
  return (
    <section ref={panel} class="panel subscription-panel">
      <div class="subscription-brand">
        <BrandMark />
        <div>
          <h2>{T.APP_NAME}</h2>
          <p>{configured ? T.SUBSCRIPTION_ADDED : props.subscriptionKnown && T.SUBSCRIPTION_MISSING}</p>
        </div>
        {(configured || props.subscriptionKnown) && (
          <span class="count">{subscription.servers.length + T.SERVER_COUNT_SUFFIX}</span>
        )}
      </div>
      <p class="section-description">{T.SUBSCRIPTION_DESCRIPTION}</p>
      <div class="subscription-actions">
        <HeldButton
          type="button"
          class="button primary"
          disabled={props.locked}
          onClick={configured ? props.onRefresh : props.onOpenLinkDialog}
        >
          {primaryLabel}
        </HeldButton>
        {configured && (
          <HeldButton
            type="button"
            class="button secondary"
            disabled={props.locked}
            onClick={props.onOpenLinkDialog}
          >
            {T.BUTTON_REPLACE_SUBSCRIPTION}
          </HeldButton>
        )}
      </div>
      <ProviderButtons />
      <div class="supported-protocols">
        {T.SUPPORTED_PROTOCOLS.map((protocol) => (
          <span key={protocol}>{protocol}</span>
        ))}
      </div>
      <p class="muted-note">{T.LINK_KEPT_NOTE}</p>
      {subscription.skippedServers > 0 && (
        <p class="notice warning">
          {T.SKIPPED_PREFIX + subscription.skippedServers + T.SKIPPED_SUBSCRIPTION_SUFFIX}
        </p>
      )}
      {props.subscriptionError !== '' && (
        <p class="notice error" role="alert">
          {props.subscriptionError}
        </p>
      )}
    </section>
  );
}
