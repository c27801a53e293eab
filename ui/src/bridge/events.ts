// Backend event subscriptions and the webview's drag-and-drop events.
import { getShell, invoke, type ShellEvent } from "./shell";

/** Releases one subscription; resolves once the shell has been told. */
export type UnlistenFn = () => Promise<void>;

export type EventTarget = { kind: "Any" } | { kind: "AnyLabel"; label: string } | { kind: "Webview"; label: string };

/**
 * Subscribes `handler` to the backend event `event`. Resolves to the release function once the
 * shell has answered the subscription's number.
 */
export async function listen<T>(
  event: string,
  handler: (e: ShellEvent<T>) => void,
  target: EventTarget = { kind: "Any" },
): Promise<UnlistenFn> {
  const shell = getShell();
  const handlerId = shell.transformCallback((message) => handler(message as ShellEvent<T>));
  const eventId = await invoke<number>("plugin:event|listen", { event, target, handler: handlerId });
  return async () => {
    shell.unregisterListener(event, eventId);
    await invoke<null>("plugin:event|unlisten", { event, eventId });
  };
}

/**
 * Keeps the subscriptions of one component so that no event reaches it once it is gone: handlers
 * wrapped by `guard` do nothing after `dispose`, and a release function that arrives after
 * disposal is called at once.
 */
export class SubscriptionScope {
  private disposedFlag = false;
  private releases: UnlistenFn[] = [];

  get disposed(): boolean {
    return this.disposedFlag;
  }

  guard<T>(handler: (payload: T) => void): (e: ShellEvent<T>) => void {
    return (e) => {
      if (!this.disposedFlag) handler(e.payload);
    };
  }

  /** Takes a subscription request; resolves to false when it failed (the failure is returned by `onError`). */
  async add(request: Promise<UnlistenFn>, onError?: (e: unknown) => void): Promise<boolean> {
    let release: UnlistenFn;
    try {
      release = await request;
    } catch (e) {
      onError?.(e);
      return false;
    }
    if (this.disposedFlag) releaseQuietly(release);
    else this.releases.push(release);
    return true;
  }

  dispose(): void {
    this.disposedFlag = true;
    const releases = this.releases;
    this.releases = [];
    for (const release of releases) releaseQuietly(release);
  }
}

/** Calls a release function and ignores its failure. */
export function releaseQuietly(release: UnlistenFn): void {
  release().catch(() => undefined);
}

/** What a drag-and-drop handler receives. */
export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: { x: number; y: number } }
  | { type: "over"; position: { x: number; y: number } }
  | { type: "drop"; paths: string[]; position: { x: number; y: number } }
  | { type: "leave" };

/** The names under which the shell emits the webview's drag-and-drop events. */
export const DRAG_EVENTS = {
  enter: "tarvix://drag-enter",
  over: "tarvix://drag-over",
  drop: "tarvix://drag-drop",
  leave: "tarvix://drag-leave",
} as const;

interface DragPayload {
  paths?: string[];
  position?: { x: number; y: number };
}

/**
 * Subscribes to the current webview's drag-enter, drag-over, drop and drag-leave events (in this
 * order) and resolves to one function that releases all four.
 */
export async function onDragDropEvent(handler: (e: ShellEvent<DragDropEvent>) => void): Promise<UnlistenFn> {
  const target: EventTarget = { kind: "Webview", label: getShell().webviewLabel };
  const made: UnlistenFn[] = [];
  const forward = (toRecord: (p: DragPayload) => DragDropEvent) => (e: ShellEvent<DragPayload | null>) =>
    handler({ ...e, payload: toRecord(e.payload ?? {}) });
  const subscriptions: Array<[string, (e: ShellEvent<DragPayload | null>) => void]> = [
    [DRAG_EVENTS.enter, forward((p) => ({ type: "enter", paths: p.paths ?? [], position: p.position ?? { x: 0, y: 0 } }))],
    [DRAG_EVENTS.over, forward((p) => ({ type: "over", position: p.position ?? { x: 0, y: 0 } }))],
    [DRAG_EVENTS.drop, forward((p) => ({ type: "drop", paths: p.paths ?? [], position: p.position ?? { x: 0, y: 0 } }))],
    [DRAG_EVENTS.leave, forward(() => ({ type: "leave" }))],
  ];
  try {
    for (const [name, fn] of subscriptions) made.push(await listen(name, fn, target));
  } catch (e) {
    for (const release of made) releaseQuietly(release);
    throw e;
  }
  const [enter, over, drop, leave] = made;
  return async () => {
    await Promise.all([enter(), drop(), over(), leave()]);
  };
}

/** The name under which the shell names dropped or chosen paths that it held back from the page. */
export const UNUSABLE_PATHS_EVENT = "tarvix://unusable-paths";

/**
 * Subscribes to the shell's word on paths that could not be handed to the page (files dropped on
 * the current webview or chosen in its file dialog whose names are not UTF-8); the handler gets
 * them as the user may read them.
 */
export function onUnusablePaths(handler: (names: string[]) => void): Promise<UnlistenFn> {
  const target: EventTarget = { kind: "Webview", label: getShell().webviewLabel };
  return listen<{ names?: string[] } | null>(UNUSABLE_PATHS_EVENT, (e) => handler(e.payload?.names ?? []), target);
}
