// The store's state record and the only function that changes it.
import { WATCHER_STARTING } from "../bridge/statusText";
import type {
  AccountStatus,
  ActiveLobby,
  PairingChallenge,
  ScanCompletePayload,
  ScanProgressPayload,
  Settings,
  UpdateStatus,
  UploadResult,
  UploadStats,
  WatcherStatus,
} from "../types";

export const TOAST_LIFETIME_MS = 6000;
export const ACTIVE_MAX_AGE_MS = 120_000;
export const PRUNE_PERIOD_MS = 30_000;
export const STATS_REFRESH_DELAY_MS = 300;
export const ACCOUNT_REFRESH_DELAY_MS = 600;
export const PAIRING_POLL_MS = 2500;
export const TOASTS_KEPT = 5;
export const TRANSIENT_ERRORS_KEPT = 20;

export const EMPTY_STATS: UploadStats = { total: 0, successful: 0, failed: 0, duplicates: 0, skipped: 0, today: 0 };

export interface ActiveUpload {
  id: string;
  file_name: string;
  stage: string;
  progress: number;
  addedAt: number;
}

export type ToastKind = "info" | "success" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export interface AppState {
  config: Settings | null;
  configError: string | null;
  watcher: WatcherStatus;
  stats: UploadStats;
  scan: ScanProgressPayload | null;
  lastScan: ScanCompletePayload | null;
  update: UpdateStatus;
  updatePostponedUntil: number | null;
  /** In-flight uploads by id, in the order their ids first appeared. */
  active: Map<string, ActiveUpload>;
  transientErrors: UploadResult[];
  historyVersion: number;
  lobby: ActiveLobby | null;
  account: AccountStatus | null;
  pairing: PairingChallenge | null;
  accountBusy: boolean;
  latestMatch: UploadResult | null;
  toasts: Toast[];
}

export const initialState: AppState = {
  config: null,
  configError: null,
  watcher: WATCHER_STARTING,
  stats: EMPTY_STATS,
  scan: null,
  lastScan: null,
  update: { status: "idle" },
  updatePostponedUntil: null,
  active: new Map(),
  transientErrors: [],
  historyVersion: 0,
  lobby: null,
  account: null,
  pairing: null,
  accountBusy: false,
  latestMatch: null,
  toasts: [],
};

export type AppAction =
  | { type: "config"; config: Settings | null; error?: string }
  | { type: "watcher"; watcher: WatcherStatus }
  | { type: "stats"; stats: UploadStats }
  | { type: "scan-progress"; progress: ScanProgressPayload }
  | { type: "scan-done"; summary: ScanCompletePayload | null }
  | { type: "dismiss-last-scan" }
  | { type: "update"; phase: UpdateStatus }
  | { type: "update-postponed"; until: number }
  | { type: "progress"; id: string; file_name: string; stage: string; progress: number; at?: number }
  | { type: "finished"; id: string }
  | { type: "prune-active"; olderThan: number }
  | { type: "transient-error"; result: UploadResult }
  | { type: "clear-transient-errors" }
  | { type: "history-changed" }
  | { type: "history-cleared" }
  | { type: "lobby"; lobby: ActiveLobby | null }
  | { type: "account"; account: AccountStatus }
  | { type: "pairing"; pairing: PairingChallenge | null }
  | { type: "account-busy"; busy: boolean }
  | { type: "latest-match"; match: UploadResult | null }
  | { type: "toast"; toast: Toast }
  | { type: "dismiss-toast"; id: number };

function scanWorthKeeping(summary: ScanCompletePayload | null): ScanCompletePayload | null {
  if (!summary) return null;
  return summary.uploaded > 0 || summary.errors > 0 || summary.quota_reached ? summary : null;
}

function postponementAfter(phase: UpdateStatus, previous: number | null): number | null {
  if (phase.status !== "ready" || !phase.waiting_on) return previous;
  const wait = phase.waiting_on;
  return wait.reason === "postponed" && typeof wait.until_ms === "number" ? wait.until_ms : null;
}

export function appReducer(state: AppState, action: AppAction): AppState {
  switch (action.type) {
    case "config":
      return { ...state, config: action.config ?? state.config, configError: action.error ?? null };
    case "watcher":
      return { ...state, watcher: action.watcher };
    case "stats":
      return { ...state, stats: action.stats };
    case "scan-progress":
      return { ...state, scan: action.progress, lastScan: null };
    case "scan-done":
      return {
        ...state,
        scan: null,
        lastScan: scanWorthKeeping(action.summary),
        historyVersion: state.historyVersion + 1,
      };
    case "dismiss-last-scan":
      return { ...state, lastScan: null };
    case "update":
      return {
        ...state,
        update: action.phase,
        updatePostponedUntil: postponementAfter(action.phase, state.updatePostponedUntil),
      };
    case "update-postponed":
      return { ...state, updatePostponedUntil: action.until };
    case "progress": {
      if (action.stage === "complete") return withoutActive(state, action.id);
      const previous = state.active.get(action.id);
      const active = new Map(state.active);
      active.set(action.id, {
        id: action.id,
        file_name: action.file_name,
        stage: action.stage,
        progress: action.progress,
        addedAt: previous?.addedAt ?? action.at ?? Date.now(),
      });
      return { ...state, active };
    }
    case "finished":
      return withoutActive(state, action.id);
    case "prune-active": {
      const stale = [...state.active.values()].filter((e) => e.addedAt < action.olderThan);
      if (stale.length === 0) return state;
      const active = new Map(state.active);
      for (const entry of stale) active.delete(entry.id);
      return { ...state, active };
    }
    case "transient-error":
      return {
        ...state,
        transientErrors: [action.result, ...state.transientErrors.filter((r) => r.id !== action.result.id)].slice(
          0,
          TRANSIENT_ERRORS_KEPT,
        ),
      };
    case "clear-transient-errors":
      return { ...state, transientErrors: [] };
    case "history-changed":
      return { ...state, historyVersion: state.historyVersion + 1 };
    case "history-cleared":
      return {
        ...state,
        stats: EMPTY_STATS,
        active: new Map(),
        transientErrors: [],
        lastScan: null,
        latestMatch: null,
        historyVersion: state.historyVersion + 1,
      };
    case "lobby":
      return { ...state, lobby: action.lobby };
    case "account":
      return { ...state, account: action.account, pairing: action.account.paired ? null : state.pairing };
    case "pairing":
      return { ...state, pairing: action.pairing };
    case "account-busy":
      return { ...state, accountBusy: action.busy };
    case "latest-match":
      return { ...state, latestMatch: action.match };
    case "toast":
      return { ...state, toasts: [...state.toasts.slice(-(TOASTS_KEPT - 1)), action.toast] };
    case "dismiss-toast": {
      if (!state.toasts.some((t) => t.id === action.id)) return state;
      return { ...state, toasts: state.toasts.filter((t) => t.id !== action.id) };
    }
  }
}

function withoutActive(state: AppState, id: string): AppState {
  if (!state.active.has(id)) return state;
  const active = new Map(state.active);
  active.delete(id);
  return { ...state, active };
}
