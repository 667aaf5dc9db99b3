// The page's only way to the back end: named commands and one application event, carried by the
// shell's page-side script (`window.__TOVRIN_SHELL__`, injected before the page's own script runs).
import type {
  NodeCheckState,
  PendingImportView,
  RunningApp,
  SubscriptionView,
  UpdateStatus,
  VpnStatus,
} from './types';

type NoArgs = Record<string, never>;

// Command name -> [argument object, answer]. A wrong argument key is a compile error.
export interface Commands {
  get_subscription: [NoArgs, SubscriptionView];
  import_subscription: [{ subscriptionUrl: string }, SubscriptionView];
  refresh_subscription: [NoArgs, SubscriptionView];
  select_server: [{ serverId: string }, SubscriptionView];
  pending_import: [NoArgs, PendingImportView | null];
  accept_import: [{ id: string }, SubscriptionView];
  dismiss_import: [{ id: string }, null];
  open_subscription_page: [{ page: 'buy' | 'account' }, null];
  start_vpn: [{ mode: string; selectedPaths: string[] }, VpnStatus];
  stop_vpn: [NoArgs, VpnStatus];
  vpn_status: [NoArgs, VpnStatus];
  list_running_apps: [NoArgs, RunningApp[]];
  check_nodes: [NoArgs, NodeCheckState];
  node_check_status: [NoArgs, NodeCheckState];
  cancel_node_checks: [NoArgs, null];
  update_status: [NoArgs, UpdateStatus];
  check_update: [NoArgs, UpdateStatus];
  download_update: [NoArgs, UpdateStatus];
  cancel_update: [NoArgs, UpdateStatus];
  install_update: [NoArgs, null];
}

export type CommandName = keyof Commands;

// What carries the calls. The shell provides one; tests put in their own with `setBridge`.
export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

// The page-side script of the shell. Its `listen` registers the handler with the shell's callback
// registry, sends the shell's listen call and resolves to the unsubscribe operation, which drops
// the handler first and then tells the shell to stop delivering. The shell calls a handler with
// `{event, id, payload}`.
export interface ShellScript {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: unknown) => void): Promise<() => unknown>;
}

declare global {
  interface Window {
    __TOVRIN_SHELL__?: ShellScript;
  }
}

function payloadOf(message: unknown): unknown {
  if (message !== null && typeof message === 'object' && 'payload' in message) {
    return (message as { payload: unknown }).payload;
  }
  return null;
}

export function shellBridge(shell: ShellScript): Bridge {
  return {
    invoke: (command, args) => shell.invoke(command, args),
    async listen(event, handler) {
      const unsubscribe = await shell.listen(event, (message) => handler(payloadOf(message)));
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        Promise.resolve()
          .then(unsubscribe)
          .catch(() => {});
      };
    },
  };
}

function missingShell(): Bridge {
  const refuse = () => Promise.reject('Tovrin VPN shell is not available');
  return { invoke: refuse, listen: refuse };
}

let current: Bridge | null = null;

export function setBridge(bridge: Bridge | null): void {
  current = bridge;
}

function activeBridge(): Bridge {
  if (current === null) {
    const shell = typeof window === 'undefined' ? undefined : window.__TOVRIN_SHELL__;
    current = shell ? shellBridge(shell) : missingShell();
  }
  return current;
}

// The text of a rejection as the page shows it: the back end rejects with its message text; a
// shell may wrap it in an Error.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(error);
}

export function invokeCommand<K extends CommandName>(
  command: K,
  args: Commands[K][0],
): Promise<Commands[K][1]> {
  return activeBridge().invoke(command, args) as Promise<Commands[K][1]>;
}

export function subscribeEvent(
  event: string,
  handler: (payload: unknown) => void,
): Promise<() => void> {
  return activeBridge().listen(event, handler);
}
