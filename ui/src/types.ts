// The shapes of the values that the back end answers with.

export interface ServerSummary {
  id: string;
  name: string;
  protocol: string;
}

export interface SubscriptionView {
  configured: boolean;
  skippedServers: number;
  servers: ServerSummary[];
  selectedServerId: string | null;
}

// A subscription link offered from the browser: its id, and the host of the link it carries.
export interface PendingImportView {
  id: string;
  host: string;
}

export interface VpnStatus {
  connected: boolean;
  message: string;
}

export interface RunningApp {
  name: string;
  path: string;
  processCount: number;
}

export interface NodeCheckEntry {
  serverId: string;
  state: string;
  latencyMs: number | null;
  checkedAt: number | null;
}

export interface NodeCheckState {
  running: boolean;
  results: NodeCheckEntry[];
}

// The phases the back end reports in UpdateStatus.phase.
export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'available'
  | 'current'
  | 'downloading'
  | 'ready'
  | 'installing'
  | 'disabled';

export interface UpdateStatus {
  enabled: boolean;
  phase: UpdatePhase;
  version: string | null;
  notes: string | null;
  received: number;
  total: number | null;
  error: string | null;
}

export type RoutingMode = 'system' | 'selected' | 'bypass';

export const EMPTY_SUBSCRIPTION: SubscriptionView = {
  configured: false,
  skippedServers: 0,
  servers: [],
  selectedServerId: null,
};
