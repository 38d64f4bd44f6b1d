/**
 * The one seam between the page and the window shell: calls go out as a command name with one
 * object of arguments and come back as one answer or a failure; events come in by name.
 */
export interface Transport {
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Hands every event that the shell delivers to `sink`. Called once, when the transport is set. */
  onEvent(sink: (event: string, payload: unknown) => void): void;
}

interface ReplyHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
    __snapvaleEvent?: (event: string, payload: unknown) => void;
  }
}

export const SHELL_HANDLER = "snapvale";

export const NO_SHELL_TEXT = "the window shell is not available";

/** The WebKit script message handler with reply that the shell registers, and its event hook. */
export function webkitTransport(): Transport {
  return {
    call(cmd, args) {
      const handler = window.webkit?.messageHandlers?.[SHELL_HANDLER];
      if (!handler) return Promise.reject(new Error(NO_SHELL_TEXT));
      return handler.postMessage({ cmd, args });
    },
    onEvent(sink) {
      window.__snapvaleEvent = (event, payload) => sink(event, payload);
    },
  };
}
