// The desktop shell as the page sees it. The program's window injects one global object,
// `window.__TARVIX_SHELL__`, before the page's script runs; everything the page asks of the outside
// world goes through it (and through the page's own Notification object, see services.ts).
// Tests install a fake with `setShell`.

/** An event as the shell delivers it to a registered callback. */
export interface ShellEvent<T = unknown> {
  /** The event's name. */
  event: string;
  /** The number of the subscription that receives it. */
  id: number;
  /** The payload exactly as the backend emitted it (null for events without one). */
  payload: T;
}

/** The script interface that the window injects as `window.__TARVIX_SHELL__`. */
export interface DesktopShell {
  /**
   * Runs a command with one argument object. Resolves with the command's JSON answer (null when it
   * answers nothing); rejects with the command's error text, or with the shell's own message when
   * the command is unknown, not granted, or its arguments cannot be read.
   */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * Callback registry: keeps `callback` and answers the number under which the shell will call it.
   * For event subscriptions the shell calls it with a {event, id, payload} record.
   */
  transformCallback(callback: (message: unknown) => void, once?: boolean): number;
  /** Page-side listener registry: forgets the listener `eventId` of `event`. */
  unregisterListener(event: string, eventId: number): void;
  /** Label of the webview the page runs in ("main"). */
  readonly webviewLabel: string;
}

declare global {
  interface Window {
    __TARVIX_SHELL__?: DesktopShell;
  }
}

let installed: DesktopShell | null = null;

/** Replaces the shell the bridge talks to (tests); null goes back to the injected global. */
export function setShell(shell: DesktopShell | null): void {
  installed = shell;
}

export const SHELL_MISSING = "The desktop shell is not available";

/** The shell to talk to; throws SHELL_MISSING when the page runs outside the program's window. */
export function getShell(): DesktopShell {
  const shell = installed ?? (typeof window !== "undefined" ? window.__TARVIX_SHELL__ : undefined);
  if (!shell) throw new Error(SHELL_MISSING);
  return shell;
}

/** Invokes a command through the shell; a missing shell becomes a rejection, never a throw. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return getShell().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}
