import { Component } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useEdgeFades } from '../logic/edgeFades';
import { useFirstControlArea } from '../logic/focus';
import type { NodeChecks } from '../logic/nodeChecks';
import { parseServerName, protocolTagClass, visibleServers } from '../logic/servers';
import * as T from '../texts';
import type { NodeCheckEntry, ServerSummary, SubscriptionView } from '../types';
import { HeldButton } from './HeldButton';
import { ProviderButtons } from './ProviderButtons';
import { NodeBadge, NodeCheckTools } from './NodeChecks';

interface ServersPanelProps {
  subscription: SubscriptionView;
  // False until the start-up load has read the stored subscription: the panel then shows its
  // heading only, neither the servers nor the invitation to add a subscription.
  subscriptionKnown: boolean;
  selectedServer: ServerSummary | null;
  subscriptionBusy: boolean;
  subscriptionError: string;
  connected: boolean;
  statusError: string;
  locked: boolean;
  serverSearch: string;
  protocolFilter: string;
  nodeChecks: NodeChecks;
  onSearch: (text: string) => void;
  onFilter: (tab: string) => void;
  onSelect: (id: string) => void;
  onRefresh: () => void;
  onOpenLinkDialog: () => void;
}

export function ServersPanel(props: ServersPanelProps) {
  const { subscription } = props;
  const configured = subscription.configured;
  let headingLabel: string = T.BUTTON_ADD_SHORT;
  if (props.subscriptionBusy) headingLabel = T.BUTTON_UPDATING;
  else if (configured) headingLabel = T.BUTTON_REFRESH_SHORT;
  const shown = useMemo(
    () => visibleServers(subscription.servers, props.serverSearch, props.protocolFilter),
    [subscription.servers, props.serverSearch, props.protocolFilter],
  );
  const resultOf = useMemo(() => firstResultById(props.nodeChecks.results), [props.nodeChecks.results]);
  const panel = useRef<HTMLElement>(null);
  useFirstControlArea(panel);
  const list = useEdgeFades<HTMLDivElement>('rows');

  return (
    <section ref={panel} class="panel servers-panel">
      <div class="panel-heading">
        <div>
          <h2>{T.LOCATIONS_TITLE}</h2>
          <p>
            {configured
              ? `${subscription.servers.length}${T.LOCATIONS_COUNT_SUFFIX}`
              : props.subscriptionKnown && T.LOCATIONS_EMPTY_LINE}
          </p>
        </div>
        <HeldButton
          type="button"
          class="button secondary"
          disabled={props.locked}
          onClick={configured ? props.onRefresh : props.onOpenLinkDialog}
        >
          {headingLabel}
        </HeldButton>
      </div>
      {!props.subscriptionKnown && !configured ? null : configured ? (
        <>
          <NodeCheckTools
            nodeChecks={props.nodeChecks}
            serverCount={subscription.servers.length}
            locked={props.locked}
            statusError={props.statusError}
            connected={props.connected}
          />
          <div class="server-tools">
            <label class="search-field">
              <span aria-hidden="true">{T.SEARCH_MARK}</span>
              <input
                type="text"
                aria-label={T.SEARCH_LABEL}
                placeholder={T.SEARCH_PLACEHOLDER}
                value={props.serverSearch}
                onInput={(event) => props.onSearch(event.currentTarget.value)}
              />
            </label>
            <div class="filter-tabs" role="group" aria-label={T.PROTOCOL_TABS_LABEL}>
              {T.PROTOCOL_TABS.map((tab) => {
                const selected = tab === props.protocolFilter;
                return (
                  <button
                    key={tab}
                    type="button"
                    class={selected ? 'selected' : undefined}
                    aria-pressed={selected}
                    onClick={() => props.onFilter(tab)}
                  >
                    {tab}
                  </button>
                );
              })}
            </div>
          </div>
          <div ref={list} class="server-list" role="group" aria-label={T.SERVER_LIST_LABEL}>
            {shown.length === 0 ? (
              <div class="empty-state">
                <h3>{T.NOTHING_FOUND_TITLE}</h3>
                <p>{T.NOTHING_FOUND_LINE}</p>
              </div>
            ) : (
              <ServerRows
                servers={shown}
                selectedServer={props.selectedServer}
                disabled={props.locked}
                resultOf={resultOf}
                onSelect={props.onSelect}
              />
            )}
          </div>
          {props.connected && <p class="muted-note">{T.DISCONNECT_FIRST_NOTE}</p>}
        </>
      ) : (
        <div class="empty-state subscription-empty-state">
          <div class="empty-icon">{T.CONNECTION_SYMBOL}</div>
          <h3>{T.START_TITLE}</h3>
          <p>{T.START_TEXT}</p>
          <div class="empty-state-actions">
            <ProviderButtons />
            <HeldButton
              type="button"
              class="button primary"
              disabled={props.subscriptionBusy}
              onClick={props.onOpenLinkDialog}
            >
              {T.HAVE_SUBSCRIPTION}
            </HeldButton>
          </div>
        </div>
      )}
      {subscription.skippedServers > 0 && (
        <p class="notice warning">
          {T.SKIPPED_PREFIX + subscription.skippedServers + T.SKIPPED_LOCATIONS_SUFFIX}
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

// A list's first display lays out and paints only the rows that can show in the window: the other
// rows are in the list from the start but not displayed until that display has been painted, and
// then a step at a time, so that a long subscription does not hold back the page's first frame and
// no step holds the page for long.
export const FIRST_ROWS = 12;
export const ROWS_PER_STEP = 32;
// The least height of a row with the gap below it, so the first display fills the window's height.
const ROW_PITCH_PX = 72;

function firstRows(): number {
  return Math.max(FIRST_ROWS, Math.ceil(window.innerHeight / ROW_PITCH_PX) + 2);
}

// Runs `step` after the page's next paint: a frame callback runs before the paint, and a task it
// queues runs after it.
function afterNextPaint(step: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(step, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
  };
}

interface ServerRowsProps {
  servers: readonly ServerSummary[];
  selectedServer: ServerSummary | null;
  disabled: boolean;
  resultOf: Map<string, NodeCheckEntry>;
  onSelect: (id: string) => void;
}

function ServerRows({ servers, selectedServer, disabled, resultOf, onSelect }: ServerRowsProps) {
  // How many rows are displayed; once every row of the list has been, all of them always are.
  const [displayed, setDisplayed] = useState(firstRows);
  const complete = displayed >= servers.length;
  useEffect(() => {
    if (complete) {
      if (displayed !== Infinity) setDisplayed(Infinity);
      return undefined;
    }
    return afterNextPaint(() => setDisplayed((count) => count + ROWS_PER_STEP));
  }, [displayed, complete]);

  return (
    <>
      {servers.map((server, i) => (
        <ServerRow
          key={server.id}
          server={server}
          selected={server === selectedServer}
          disabled={disabled}
          result={resultOf.get(server.id) ?? null}
          onSelect={onSelect}
          waiting={i >= displayed}
        />
      ))}
    </>
  );
}

// The first check result of each server id, as the rows look them up.
function firstResultById(results: readonly NodeCheckEntry[]): Map<string, NodeCheckEntry> {
  const byId = new Map<string, NodeCheckEntry>();
  for (const result of results) if (!byId.has(result.serverId)) byId.set(result.serverId, result);
  return byId;
}

interface ServerRowProps {
  server: ServerSummary;
  selected: boolean;
  disabled: boolean;
  result: NodeCheckEntry | null;
  onSelect: (id: string) => void;
  // Not displayed yet: the list's first display has not been painted (see `ServerRows`).
  waiting: boolean;
}

const sameServer = (a: ServerSummary, b: ServerSummary) =>
  a === b || (a.id === b.id && a.name === b.name && a.protocol === b.protocol);

const sameResult = (a: NodeCheckEntry | null, b: NodeCheckEntry | null) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.serverId === b.serverId &&
    a.state === b.state &&
    a.latencyMs === b.latencyMs &&
    a.checkedAt === b.checkedAt);

// A row is drawn again only when its own data changes: a new subscription or node-check answer
// that repeats a row's server and result leaves the row alone, and so does the page clock.
class ServerRow extends Component<ServerRowProps> {
  override shouldComponentUpdate(next: ServerRowProps): boolean {
    const now = this.props;
    return !(
      now.selected === next.selected &&
      now.disabled === next.disabled &&
      now.onSelect === next.onSelect &&
      now.waiting === next.waiting &&
      sameServer(now.server, next.server) &&
      sameResult(now.result, next.result)
    );
  }

  override render({ server, selected, disabled, result, onSelect, waiting }: ServerRowProps) {
    const label = parseServerName(server.name);
    return (
      <HeldButton
        type="button"
        class={selected ? 'server-row selected' : 'server-row'}
        aria-pressed={selected}
        disabled={disabled}
        onClick={() => onSelect(server.id)}
        style={waiting ? 'display: none' : undefined}
      >
        <span class="flag-tile">
          {label.countryCode !== null ? (
            <span class={`fi fi-${label.countryCode}`} />
          ) : (
            T.NO_FLAG_MARK
          )}
        </span>
        <span class="server-copy">
          <strong>{label.displayName}</strong>
          <small>{selected ? T.SERVER_SELECTED_CAPTION : T.SERVER_CAPTION}</small>
        </span>
        <span class={protocolTagClass(server.protocol)}>{server.protocol}</span>
        <NodeBadge result={result} />
        <span class="selection-dot" aria-hidden="true">
          {selected ? T.SELECTED_MARK : ''}
        </span>
      </HeldButton>
    );
  }
}
