import { BridgeFailure, failureText } from "./failure";
import { webkitTransport, type Transport } from "./transport";

type Handler = (payload: unknown) => void;

let transport: Transport;
const handlers = new Map<string, Set<{ handler: Handler }>>();

function deliver(event: string, payload: unknown): void {
  const entries = handlers.get(event);
  if (!entries) return;
  for (const entry of [...entries]) {
    try {
      entry.handler(payload);
    } catch (e) {
      // One faulty handler must not keep the event from the others.
      queueMicrotask(() => {
        throw e;
      });
    }
  }
}

/** Replaces the transport (the tests' fake); the shell's own is in place from the start. */
export function setTransport(next: Transport): void {
  transport = next;
  handlers.clear();
  transport.onEvent(deliver);
}

setTransport(webkitTransport());

/**
 * Calls one command; rejects with a `BridgeFailure` that holds the command's error text
 * unchanged.
 */
export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await transport.call(name, args)) as T;
  } catch (e) {
    throw new BridgeFailure(failureText(e));
  }
}

export type Unlisten = () => void;

/**
 * Routes the named event to `handler` until the returned function is called. The shell is told
 * to deliver the event when its first handler arrives and to stop when its last one leaves.
 */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  let entries = handlers.get(event);
  if (!entries) {
    entries = new Set();
    handlers.set(event, entries);
  }
  const entry = { handler: handler as Handler };
  const first = entries.size === 0;
  entries.add(entry);
  if (first) {
    try {
      await invoke("shell:listen", { event });
    } catch (e) {
      entries.delete(entry);
      throw e;
    }
  }
  const own = entries;
  let done = false;
  return () => {
    if (done) return;
    done = true;
    own.delete(entry);
    if (own.size === 0 && handlers.get(event) === own) {
      invoke("shell:unlisten", { event }).catch(() => {});
    }
  };
}
