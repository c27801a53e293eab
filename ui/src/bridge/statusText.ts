// How every screen names an upload outcome, a skip reason and the watcher's state.
import type { UploadStatus, WatcherStatus } from "../types";

const SKIP_REASONS: Record<string, { text: string; label: string }> = {
  brawl: { text: "Brawls are not tracked on Tarvix", label: "Brawl" },
  old_patch: { text: "Replay patch is older than the supported patch window", label: "Old Patch" },
  server_skipped: { text: "Tarvix chose not to process this replay", label: "Server" },
  unsupported_patch: { text: "Tarvix no longer accepts replays from this patch", label: "Old Patch" },
  unknown_mode: { text: "Game mode could not be determined", label: "Unknown Mode" },
  disallowed_mode: { text: "This game mode is not tracked on Tarvix", label: "AI / Custom" },
  no_winner: { text: "Match has no winner (disconnect or early leave)", label: "Incomplete" },
  too_large: { text: "File is larger than Tarvix accepts", label: "Too Large" },
};

function reasonOf(reason: unknown): { text: string; label: string } | undefined {
  return typeof reason === "string" && Object.hasOwn(SKIP_REASONS, reason) ? SKIP_REASONS[reason] : undefined;
}

/** The long explanation of a skip reason; undefined for any other text. */
export function skipReasonText(reason: unknown): string | undefined {
  return reasonOf(reason)?.text;
}

/** The short badge label of a skip reason; "Skipped" for any other text. */
export function skipReasonLabel(reason: unknown): string {
  return reasonOf(reason)?.label ?? "Skipped";
}

function nonEmpty(text: unknown): text is string {
  return typeof text === "string" && text !== "";
}

/** The text that names an outcome. */
export function uploadStatusText(status: UploadStatus | null | undefined): string {
  if (!status) return "Unknown error";
  const { type, message } = status;
  switch (type) {
    case "Forbidden":
      return nonEmpty(message) ? message : "Uploader blocked";
    case "Unreadable":
      return `Unreadable replay: ${message ?? ""}`;
    case "Skipped":
      return skipReasonText(message) ?? "Skipped";
    case "Duplicate":
      return "Already uploaded";
    case "InFlight":
      return "Already being uploaded";
    default:
      return nonEmpty(message) ? message : String(type);
  }
}

const PATCH_IN_PARENS = /\((\d+\.\d+(?:\.\d+)*)\)/;

/** The tooltip of a status badge; for an old patch it names the replay's patch when known. */
export function skipReasonTooltip(status: UploadStatus | null | undefined, gameResult?: string | null): string {
  if (!status || status.type !== "Skipped") return uploadStatusText(status);
  const text = skipReasonText(status.message) ?? "Replay skipped";
  const patch = typeof gameResult === "string" ? PATCH_IN_PARENS.exec(gameResult)?.[1] : undefined;
  return status.message === "old_patch" && patch ? `${text} (replay patch ${patch})` : text;
}

/** How the watcher's state is coloured: not known yet, calm, a fault beside a running watcher, or stopped. */
export type WatcherTone = "starting" | "watching" | "warning" | "error";

/** What every place that shows the watcher's state says of it. */
export interface WatcherView {
  tone: WatcherTone;
  /** The top bar's pill. */
  topBar: string;
  /** The sidebar footer's short label. */
  sidebar: string;
  /** The Replays screen's pill. */
  pill: string;
}

/** The status the window holds until the backend has told one: nothing is known of the watcher yet. */
export const WATCHER_STARTING: WatcherStatus = { status: "starting", directory: null, error: null, dry_run: false };

/** The backend's error before its folder watcher has started (the tray reads it as starting too). */
const WATCHER_NOT_STARTED = "Watcher not started";

/**
 * The watcher's state as the screens judge it: "starting" until the folder watcher has first said
 * how it watches, else the status as the backend tells it.
 */
export function watcherState(watcher: Pick<WatcherStatus, "status" | "error">): string {
  return watcher.status === "error" && watcher.error === WATCHER_NOT_STARTED ? "starting" : watcher.status;
}

/**
 * The one rule for the watcher's state. Until the watcher has said anything, nothing is claimed.
 * While watching, an error is a fault beside the watcher (outcomes that cannot be saved, or replays
 * held back while the keyring cannot give the install token): it takes the place of the calm
 * text, in the warning colour, so that no place says "Watching" while replays are lost or held.
 * The keyring's first ask, which the backend tells as a wait but not as an error, holds replays
 * back all the same (a frozen keyring keeps it going for seconds): it is told as every other wait.
 */
export function watcherView(watcher: Pick<WatcherStatus, "status" | "error" | "keyring_wait">): WatcherView {
  const error = nonEmpty(watcher.error) ? watcher.error : undefined;
  const wait = nonEmpty(watcher.keyring_wait) ? watcher.keyring_wait : undefined;
  const state = watcherState(watcher);
  if (state === "starting") {
    return { tone: "starting", topBar: "Starting…", sidebar: "Watcher starting", pill: "Watcher: Starting" };
  }
  if (state === "watching") {
    if (wait && (!error || error === wait)) {
      return { tone: "warning", topBar: wait, sidebar: "Replays wait for keyring", pill: wait };
    }
    if (error) return { tone: "warning", topBar: error, sidebar: "Watcher warning", pill: error };
    return { tone: "watching", topBar: "Watching for replays…", sidebar: "Watcher active", pill: "Watcher: Watching" };
  }
  if (state === "blocked") {
    const text = error ?? "Uploader blocked";
    return { tone: "error", topBar: text, sidebar: "Watcher blocked", pill: text };
  }
  const text = error ?? "Watcher error";
  return { tone: "error", topBar: text, sidebar: "Watcher error", pill: text };
}

/** The status dot's classes for a tone; a watching dot pulses only while `pulsing` (usePulse). */
export function watcherDotClass(tone: WatcherTone, pulsing: boolean): string {
  if (tone === "watching") return `${pulsing ? "animate-pulse " : ""}bg-success shadow-[0_0_8px_var(--color-success)]`;
  if (tone === "starting") return "bg-text-muted";
  return tone === "warning" ? "bg-warning" : "bg-error";
}
