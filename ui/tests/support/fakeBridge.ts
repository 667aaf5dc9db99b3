// A stand-in for the shell's bridge: every call waits until the test settles it, in any order.
import type { Bridge } from '../../src/bridge';

export interface Call {
  readonly command: string;
  readonly args: Record<string, unknown>;
  settled: boolean;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

type Handler = (payload: unknown) => void;

// A listen call that the test settles itself (see `holdListens`).
export interface HeldListen {
  readonly event: string;
  resolve(): void;
  reject(error: unknown): void;
  // Whether the page has run the unsubscribe operation it was given.
  unsubscribed: boolean;
}

export class FakeBridge implements Bridge {
  readonly calls: Call[] = [];
  // Commands and listens in the order the page sent them.
  readonly log: string[] = [];
  private readonly handlers = new Map<string, Set<Handler>>();
  // Commands answered at once with a fixed value, for tests that do not look at them.
  private readonly answers = new Map<string, unknown>();
  // With `holdListens`, listen calls wait here until the test settles them.
  readonly listens: HeldListen[] = [];
  private holding = false;

  holdListens(): this {
    this.holding = true;
    return this;
  }

  answer(command: string, value: unknown): this {
    this.answers.set(command, value);
    return this;
  }

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    this.log.push(command);
    return new Promise((resolve, reject) => {
      const call: Call = {
        command,
        args,
        settled: false,
        resolve: (value) => {
          if (call.settled) throw new Error(`${command} settled twice`);
          call.settled = true;
          resolve(value);
        },
        reject: (error) => {
          if (call.settled) throw new Error(`${command} settled twice`);
          call.settled = true;
          reject(error);
        },
      };
      this.calls.push(call);
      if (this.answers.has(command)) call.resolve(this.answers.get(command));
    });
  }

  listen(event: string, handler: Handler): Promise<() => void> {
    this.log.push(`listen ${event}`);
    const subscribe = () => {
      const set = this.handlers.get(event) ?? new Set<Handler>();
      set.add(handler);
      this.handlers.set(event, set);
      return () => {
        set.delete(handler);
      };
    };
    if (!this.holding) return Promise.resolve(subscribe());
    return new Promise((resolve, reject) => {
      const held: HeldListen = {
        event,
        unsubscribed: false,
        resolve: () => {
          const unsubscribe = subscribe();
          resolve(() => {
            held.unsubscribed = true;
            unsubscribe();
          });
        },
        reject,
      };
      this.listens.push(held);
    });
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  emit(event: string): void {
    for (const handler of this.handlers.get(event) ?? []) handler(null);
  }

  pending(command: string): Call[] {
    return this.calls.filter((call) => call.command === command && !call.settled);
  }

  sent(command: string): Call[] {
    return this.calls.filter((call) => call.command === command);
  }

  // The one unsettled call of a command; fails the test when there is none or more than one.
  only(command: string): Call {
    const open = this.pending(command);
    if (open.length !== 1) throw new Error(`expected one open ${command}, found ${open.length}`);
    return open[0]!;
  }
}
