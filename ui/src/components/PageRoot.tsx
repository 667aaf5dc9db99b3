import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, invokeCommand } from '../bridge';
import { APP_VERSION } from '../config';
import {
  connectDisabled,
  connectLabel,
  controlsLocked,
  modeLabel as labelOfMode,
  type ConnectInputs,
} from '../logic/connection';
import { ClockContext, createPageClock, type PageClock } from '../logic/clock';
import { useNodeChecks } from '../logic/nodeChecks';
import { onWindows } from '../logic/platform';
import { selectedServerOf } from '../logic/servers';
import { createStatusController, type StatusController } from '../logic/status';
import { useRouting } from '../logic/useRouting';
import * as T from '../texts';
import { EMPTY_SUBSCRIPTION, type SubscriptionView, type VpnStatus } from '../types';
import { AppPicker } from './AppPicker';
import { ConnectionCard, ConnectionNotices, StatusPill } from './Connection';
import { LinkDialog } from './LinkDialog';
import { RoutingPanel } from './RoutingPanel';
import { ServersPanel } from './ServersPanel';
import { Sidebar, type Section } from './Sidebar';
import { ImportOfferPanel } from './ImportOfferPanel';
import { SubscriptionPanel } from './SubscriptionPanel';

export const STATUS_POLL_MS = 3000;
export const CLOCK_TICK_MS = 1000;
// How long the first paint waits for the stored subscription before the page shows itself
// without it. The answer comes from a file on the local disk, well within this.
export const FIRST_PAINT_HOLD_MS = 400;

const INITIAL_STATUS: VpnStatus = { connected: false, message: T.STATUS_DISCONNECTED };

export function PageRoot() {
  const [activeSection, setActiveSection] = useState<Section>('connection');
  const routing = useRouting(onWindows);
  const { routingMode, selectedPaths, setPickerOpen } = routing;
  const [serverSearch, setServerSearch] = useState('');
  const [protocolFilter, setProtocolFilter] = useState<string>(T.PROTOCOL_ALL);
  const [vpnStatus, setVpnStatus] = useState<VpnStatus>(INITIAL_STATUS);
  const [statusError, setStatusError] = useState('');
  const [connectPending, setConnectPending] = useState(false);
  const [connectError, setConnectError] = useState('');
  const [connectedSince, setConnectedSince] = useState<number | null>(null);
  // The page clock `now`: read only by what shows time (ClockContext), so a tick redraws no more.
  const clockRef = useRef<PageClock | null>(null);
  if (clockRef.current === null) clockRef.current = createPageClock();
  const clock = clockRef.current;
  const [installing, setInstalling] = useState(false);
  const [subscription, setSubscription] = useState<SubscriptionView>(EMPTY_SUBSCRIPTION);
  const [subscriptionBusy, setSubscriptionBusyState] = useState(true);
  const [subscriptionError, setSubscriptionError] = useState('');
  // Whether the start-up load has read the stored subscription (or failed to). Until then the page
  // cannot tell a user with a subscription from one without, and says neither.
  const [subscriptionKnown, setSubscriptionKnown] = useState(false);
  const [holdingFirstPaint, setHoldingFirstPaint] = useState(true);
  const [linkDialogOpen, setLinkDialogOpen] = useState(false);
  const [linkDraft, setLinkDraftState] = useState('');
  const nodeChecks = useNodeChecks(subscription.servers.map((server) => server.id));

  // Mirrors that take effect at once, for listeners and for two events before the next redraw.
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

  const statusRef = useRef<StatusController | null>(null);
  if (statusRef.current === null) {
    statusRef.current = createStatusController({
      status(status) {
        setVpnStatus(status);
        setStatusError('');
      },
      statusError: setStatusError,
      connectPending: setConnectPending,
      connectError: setConnectError,
    });
  }
  const status = statusRef.current;

  // The session clock counts from the moment the page saw the tunnel come up.
  useEffect(() => {
    setConnectedSince(vpnStatus.connected ? Date.now() : null);
  }, [vpnStatus.connected]);

  // Page start-up, after the first display and before the browser paints it, so that the first
  // answers can arrive before the first frame. The children's own start-up (updates, import
  // offers) has run just before this.
  useLayoutEffect(() => {
    let alive = true;
    const hold = setTimeout(() => setHoldingFirstPaint(false), FIRST_PAINT_HOLD_MS);
    const known = () => {
      clearTimeout(hold);
      setSubscriptionKnown(true);
      setHoldingFirstPaint(false);
    };
    const clockTimer = setInterval(() => clock.tick(), CLOCK_TICK_MS);

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || busyRef.current) return;
      setPickerOpen(false);
      setLinkDialogOpen(false);
    };
    window.addEventListener('keydown', onKeyDown);

    void routing.reloadRunningApps();

    const loadSubscription = async () => {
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
          setVpnStatus(outcome.value);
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
    void loadSubscription();

    void status.pollStatus();
    const poll = setInterval(() => void status.pollStatus(), STATUS_POLL_MS);

    return () => {
      alive = false;
      clearTimeout(hold);
      clearInterval(clockTimer);
      clearInterval(poll);
      window.removeEventListener('keydown', onKeyDown);
    };
  }, []);

  const selectedServer = selectedServerOf(subscription);
  const lockInputs = {
    connected: vpnStatus.connected,
    connectPending,
    subscriptionBusy,
    installing,
    nodeChecksRunning: nodeChecks.running,
  };
  const locked = controlsLocked(lockInputs);
  const connectInputs: ConnectInputs = {
    ...lockInputs,
    serverSelected: selectedServer !== null,
    routingMode,
    selectedPathCount: selectedPaths.length,
  };
  const modeLabel = labelOfMode(routingMode);

  const toggleConnection = () => {
    if (connectDisabled(connectInputs)) return;
    void status.toggleConnection(vpnStatus.connected, routingMode, [...selectedPaths]);
  };

  // Runs one subscription command; `subscriptionBusy` keeps a second from starting meanwhile.
  const runSubscriptionCommand = async (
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

  const selectServer = (serverId: string) => {
    if (vpnStatus.connected || connectPending || busyRef.current || nodeChecks.running) return;
    void runSubscriptionCommand(
      () => invokeCommand('select_server', { serverId }),
      (view) => setSubscription(view),
    );
  };

  // The server rows keep one callback for the life of the page, so that a redraw of the page does
  // not redraw every row; it runs the current `selectServer`.
  const selectRef = useRef(selectServer);
  selectRef.current = selectServer;
  const onSelectRef = useRef((serverId: string) => selectRef.current(serverId));

  const refreshServers = () => {
    if (busyRef.current || vpnStatus.connected || nodeChecks.running) return;
    void runSubscriptionCommand(
      () => invokeCommand('refresh_subscription', {}),
      (view) => {
        nodeChecks.clear();
        setSubscription(view);
      },
    );
  };

  const submitLinkDraft = () => {
    const subscriptionUrl = draftRef.current.trim();
    if (busyRef.current || subscriptionUrl === '') return;
    void runSubscriptionCommand(
      () => invokeCommand('import_subscription', { subscriptionUrl }),
      (view) => {
        nodeChecks.clear();
        setSubscription(view);
        setLinkDraft('');
        setLinkDialogOpen(false);
      },
    );
  };

  const acceptOffer = (view: SubscriptionView) => {
    setSubscription(view);
    setSubscriptionError('');
    setLinkDialogOpen(false);
    setActiveSection('connection');
  };

  const openLinkDialog = () => setLinkDialogOpen(true);

  return (
    <ClockContext.Provider value={clock}>
      {/* While the first paint waits for the stored subscription, the page is laid out but not shown. */}
      <main class={holdingFirstPaint ? 'app-shell starting' : 'app-shell'}>
        <Sidebar
          activeSection={activeSection}
          onSection={setActiveSection}
          onInstalling={setInstalling}
        />
        <div class="workspace" inert={installing}>
          <header class="topbar">
            <div>
              <p class="eyebrow">{T.EYEBROW}</p>
              <h1>{T.SECTIONS[activeSection].title}</h1>
            </div>
            <StatusPill status={vpnStatus} statusError={statusError} connectPending={connectPending} />
          </header>
          <ImportOfferPanel
            connected={vpnStatus.connected}
            busy={connectPending || subscriptionBusy || installing}
            configured={subscription.configured}
            onAccepted={acceptOffer}
            clearNodeChecks={nodeChecks.clear}
          />
          <ConnectionCard
            status={vpnStatus}
            selectedServer={selectedServer}
            modeLabel={modeLabel}
            connectedSince={connectedSince}
            label={connectLabel(connectInputs)}
            disabled={connectDisabled(connectInputs)}
            onToggle={toggleConnection}
          />
          <ConnectionNotices
            status={vpnStatus}
            statusError={statusError}
            connectError={connectError}
          />
          {activeSection === 'connection' && (
            <ServersPanel
              subscription={subscription}
              subscriptionKnown={subscriptionKnown}
              selectedServer={selectedServer}
              subscriptionBusy={subscriptionBusy}
              subscriptionError={subscriptionError}
              connected={vpnStatus.connected}
              statusError={statusError}
              locked={locked}
              serverSearch={serverSearch}
              protocolFilter={protocolFilter}
              nodeChecks={nodeChecks}
              onSearch={setServerSearch}
              onFilter={setProtocolFilter}
              onSelect={onSelectRef.current}
              onRefresh={refreshServers}
              onOpenLinkDialog={openLinkDialog}
            />
          )}
          {activeSection === 'routing' && (
            <RoutingPanel
              routingMode={routingMode}
              selectedPaths={selectedPaths}
              runningApps={routing.runningApps}
              locked={locked}
              onMode={routing.setRoutingMode}
              onOpenPicker={() => setPickerOpen(true)}
            />
          )}
          {activeSection === 'subscription' && (
            <SubscriptionPanel
              subscription={subscription}
              subscriptionKnown={subscriptionKnown}
              subscriptionBusy={subscriptionBusy}
              subscriptionError={subscriptionError}
              locked={locked}
              onRefresh={refreshServers}
              onOpenLinkDialog={openLinkDialog}
            />
          )}
          <footer class="workspace-footer">
            <span>{modeLabel}</span>
            <span>{T.FOOTER_PRODUCT + APP_VERSION}</span>
          </footer>
        </div>
        {routing.pickerOpen && (
          <AppPicker
            onWindows={onWindows}
            routingMode={routingMode}
            selectedPaths={selectedPaths}
            runningApps={routing.runningApps}
            appsLoading={routing.appsLoading}
            appsError={routing.appsError}
            showAllApps={routing.showAllApps}
            appSearch={routing.appSearch}
            onSearch={routing.setAppSearch}
            onReload={() => void routing.reloadRunningApps()}
            onToggleApp={(path) => routing.toggleApp(path, vpnStatus.connected || connectPending)}
            onShowAll={routing.setShowAllApps}
            onClose={() => setPickerOpen(false)}
          />
        )}
        {linkDialogOpen && (
          <LinkDialog
            draft={linkDraft}
            busy={subscriptionBusy}
            error={subscriptionError}
            onDraft={setLinkDraft}
            onSubmit={submitLinkDraft}
            onClose={() => setLinkDialogOpen(false)}
          />
        )}
      </main>
    </ClockContext.Provider>
  );
}
