import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { APP_VERSION } from '../config';
import {
  connectDisabled,
  connectLabel,
  controlsLocked,
  modeLabel as labelOfMode,
  type ConnectInputs,
} from '../logic/connection';
import { ClockContext, createPageClock, type PageClock } from '../logic/clock';
import { useFocusArea } from '../logic/focus';
import { useNodeChecks } from '../logic/nodeChecks';
import { useSectionPanelRoom, useSpacingGivesWay } from '../logic/panelRoom';
import { onWindows } from '../logic/platform';
import { selectedServerOf } from '../logic/servers';
import { useConnection } from '../logic/useConnection';
import { useRouting } from '../logic/useRouting';
import { useSubscription } from '../logic/useSubscription';
import * as T from '../texts';
import type { SubscriptionView } from '../types';
import { AppPicker } from './AppPicker';
import { ConnectionCard, ConnectionNotices, StatusPill } from './Connection';
import { LinkDialog } from './LinkDialog';
import { RoutingPanel } from './RoutingPanel';
import { ServersPanel } from './ServersPanel';
import { Sidebar, type Section } from './Sidebar';
import { ImportOfferPanel } from './ImportOfferPanel';
import { SubscriptionPanel } from './SubscriptionPanel';

export const CLOCK_TICK_MS = 1000;

// The root of the page: it holds the areas' state in their hooks and wires the areas together.
export function PageRoot() {
  const [activeSection, setActiveSection] = useState<Section>('connection');
  const routing = useRouting(onWindows);
  const { routingMode, selectedPaths, setPickerOpen } = routing;
  const [serverSearch, setServerSearch] = useState('');
  const [protocolFilter, setProtocolFilter] = useState<string>(T.PROTOCOL_ALL);
  const connection = useConnection();
  const { vpnStatus, statusError, connectPending } = connection;
  // The page clock `now`: read only by what shows time (ClockContext), so a tick redraws no more.
  const clockRef = useRef<PageClock | null>(null);
  if (clockRef.current === null) clockRef.current = createPageClock();
  const clock = clockRef.current;
  const [installing, setInstalling] = useState(false);
  const subscriptionArea = useSubscription();
  const { subscription, subscriptionBusy, subscriptionError, subscriptionKnown } = subscriptionArea;
  const nodeChecks = useNodeChecks(subscription.servers.map((server) => server.id));
  const workspaceRef = useRef<HTMLDivElement>(null);
  useSectionPanelRoom(workspaceRef);
  const spacingGivesWay = useSpacingGivesWay(workspaceRef);
  // A notice of the card that stops being a stop of its own (it has room for its text again)
  // hands the focus to the card's button.
  useFocusArea(workspaceRef, {
    successors: (lost) =>
      lost.element.matches('.notice') ? [document.querySelector<HTMLElement>('.workspace .connect-button')] : [],
  });
  // The page's last word on a lost focus: the navigation item of the shown section.
  const shell = useRef<HTMLElement>(null);
  useFocusArea(shell, { successors: () => [document.querySelector<HTMLElement>('.nav-item.active')] });

  // Page start-up, after the first display and before the browser paints it, so that the first
  // answers can arrive before the first frame. The children's own start-up (updates, import
  // offers) has run just before this.
  useLayoutEffect(() => {
    const clockTimer = setInterval(() => clock.tick(), CLOCK_TICK_MS);

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || subscriptionArea.busyNow()) return;
      setPickerOpen(false);
      subscriptionArea.closeLinkDialog();
    };
    window.addEventListener('keydown', onKeyDown);

    void routing.reloadRunningApps();
    const stopLoad = subscriptionArea.load(connection);
    const stopPolling = connection.startPolling();

    return () => {
      stopLoad();
      clearInterval(clockTimer);
      stopPolling();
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
    connection.toggle(routingMode, [...selectedPaths]);
  };

  const selectServer = (serverId: string) =>
    subscriptionArea.selectServer(serverId, vpnStatus.connected || connectPending || nodeChecks.running);

  // The server rows keep one callback for the life of the page, so that a redraw of the page does
  // not redraw every row; it runs the current `selectServer`.
  const selectRef = useRef(selectServer);
  selectRef.current = selectServer;
  const onSelectRef = useRef((serverId: string) => selectRef.current(serverId));

  const refreshServers = () =>
    subscriptionArea.refreshServers(vpnStatus.connected || nodeChecks.running, nodeChecks.clear);

  const acceptOffer = (view: SubscriptionView) => {
    subscriptionArea.acceptOffer(view);
    setActiveSection('connection');
  };

  return (
    <ClockContext.Provider value={clock}>
      {/* While the first paint waits for the stored subscription, the page is laid out but not shown. */}
      <main ref={shell} class={subscriptionArea.holdingFirstPaint ? 'app-shell starting' : 'app-shell'}>
        <Sidebar
          activeSection={activeSection}
          onSection={setActiveSection}
          onInstalling={setInstalling}
          escapeHeld={subscriptionArea.busyNow}
        />
        <div class={spacingGivesWay ? 'workspace close-spacing' : 'workspace'} inert={installing} ref={workspaceRef}>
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
            connectedSince={connection.connectedSince}
            label={connectLabel(connectInputs)}
            disabled={connectDisabled(connectInputs)}
            onToggle={toggleConnection}
          />
          <ConnectionNotices
            status={vpnStatus}
            statusError={statusError}
            connectError={connection.connectError}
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
              onOpenLinkDialog={subscriptionArea.openLinkDialog}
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
              onOpenLinkDialog={subscriptionArea.openLinkDialog}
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
        {subscriptionArea.linkDialogOpen && (
          <LinkDialog
            draft={subscriptionArea.linkDraft}
            busy={subscriptionBusy}
            error={subscriptionError}
            onDraft={subscriptionArea.setLinkDraft}
            onSubmit={() => subscriptionArea.submitLinkDraft(nodeChecks.clear)}
            onClose={subscriptionArea.closeLinkDialog}
          />
        )}
      </main>
    </ClockContext.Provider>
  );
}
