// A stand-in for the desktop shell: answers commands from a table, records every invocation and
// delivers events to subscribed callbacks the way the real window does.
import type { DesktopShell, ShellEvent } from "../bridge/shell";
import { setShell } from "../bridge/shell";
import { APP_VERSION } from "../config";

type Responder = (args: Record<string, unknown>) => unknown;

interface Listener {
  event: string;
  eventId: number;
  handler: number;
  target: unknown;
}

export class FakeShell implements DesktopShell {
  readonly webviewLabel = "main";
  readonly calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  readonly listeners: Listener[] = [];
  private readonly responders = new Map<string, Responder>();
  private readonly callbacks = new Map<number, (message: unknown) => void>();
  private nextCallback = 1;
  private nextEventId = 1;
  /** Event names whose subscription is refused. */
  readonly refusedEvents = new Set<string>();
  /** Event names whose subscription answers only when released by `releaseHeld`. */
  readonly heldEvents = new Set<string>();
  private held: Array<() => void> = [];

  /** Answers `cmd` with a value, or with the result of a function of the arguments. */
  on(cmd: string, answer: unknown): this {
    this.responders.set(cmd, typeof answer === "function" ? (answer as Responder) : () => answer);
    return this;
  }

  /** Makes `cmd` fail with `error`. */
  fail(cmd: string, error: unknown): this {
    this.responders.set(cmd, () => Promise.reject(error));
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (cmd === "plugin:event|listen") {
      const event = String(args.event);
      if (this.refusedEvents.has(event)) return Promise.reject(`Command ${cmd} not allowed by ACL`);
      const eventId = this.nextEventId++;
      const add = () => this.listeners.push({ event, eventId, handler: Number(args.handler), target: args.target });
      if (this.heldEvents.has(event)) {
        return new Promise((resolve) => this.held.push(() => (add(), resolve(eventId))));
      }
      add();
      return Promise.resolve(eventId);
    }
    if (cmd === "plugin:event|unlisten") return Promise.resolve(null);
    const responder = this.responders.get(cmd);
    if (!responder) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(responder(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  transformCallback(callback: (message: unknown) => void): number {
    const id = this.nextCallback++;
    this.callbacks.set(id, callback);
    return id;
  }

  unregisterListener(event: string, eventId: number): void {
    const i = this.listeners.findIndex((l) => l.event === event && l.eventId === eventId);
    if (i >= 0) this.listeners.splice(i, 1);
  }

  /** Answers the held subscription requests. */
  releaseHeld(): void {
    const held = this.held;
    this.held = [];
    for (const answer of held) answer();
  }

  /** Delivers an event to every current subscriber of its name. */
  emit(event: string, payload: unknown = null): void {
    for (const l of [...this.listeners]) {
      if (l.event !== event) continue;
      const message: ShellEvent = { event, id: l.eventId, payload };
      this.callbacks.get(l.handler)?.(message);
    }
  }

  subscribed(event: string): number {
    return this.listeners.filter((l) => l.event === event).length;
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

/** Installs a fresh fake shell with the store's start-up commands answered by empty values. */
export function installFakeShell(): FakeShell {
  const shell = new FakeShell()
    .on("get_config", settings())
    .on("get_watcher_status", { status: "watching", directory: "/replays", error: null, dry_run: false })
    .on("get_upload_stats", { total: 0, successful: 0, failed: 0, duplicates: 0, skipped: 0, today: 0 })
    .on("get_update_status", { status: "idle" })
    .on("get_active_lobby", null)
    .on("get_account_status", { paired: false, installId: null, standing: null, acceptedUploads: 0 })
    .on("get_upload_history", { items: [], total: 0 })
    .on("plugin:app|version", APP_VERSION)
    .on("plugin:tray|get_by_id", ({ id }: Record<string, unknown>) => (id === "tarvix-uploader" ? id : null))
    .on("get_default_replay_directory", "/home/user/Documents/Heroes of the Storm/Accounts")
    .on("get_game_folders", { prefixes: [], lobby_folders: ["/tmp/Heroes of the Storm"] })
    .on("validate_directory", { ok: true, message: null, replays_found: 0 })
    .on("list_local_toon_folders", []);
  setShell(shell);
  return shell;
}

export function settings(change: Record<string, unknown> = {}) {
  return {
    replay_directory: null,
    launch_on_startup: false,
    desktop_notifications: true,
    run_in_background: true,
    auto_open_lobby_scout: true,
    lobby_scout_enabled: false,
    lobby_scout_notice_dismissed: false,
    upgraded_from_v03_lobby_scout: false,
    ...change,
  };
}
