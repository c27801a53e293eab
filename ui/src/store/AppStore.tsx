// The page's one client-side store: state from backend events and commands, the actions that
// change the backend, toasts, and the coalesced refreshes that keep event bursts cheap.
import { createContext, useContext, useEffect, useMemo, useReducer, useState, type ReactNode } from "react";
import { api } from "../bridge/api";
import { listen, SubscriptionScope } from "../bridge/events";
import { openDialog, openUrl } from "../bridge/services";
import type {
  AccountStatus,
  ActiveLobby,
  ScanCompletePayload,
  ScanProgressPayload,
  Settings,
  UpdateStatus,
  UploadPathsResult,
  UploadProgressPayload,
  UploadResult,
  WatcherStatus,
} from "../types";
import { errorText, failureText, hasMatchPage, keyringWait } from "./format";
import {
  ACCOUNT_REFRESH_DELAY_MS,
  ACTIVE_MAX_AGE_MS,
  appReducer,
  initialState,
  PAIRING_POLL_MS,
  PRUNE_PERIOD_MS,
  STATS_REFRESH_DELAY_MS,
  TOAST_LIFETIME_MS,
  type AppAction,
  type AppState,
  type ToastKind,
} from "./reducer";
import { uploadSummaryToast } from "./uploadSummary";

export interface AppActions {
  toast(kind: ToastKind, text: string): void;
  dismissToast(id: number): void;
  saveConfig(config: Settings): Promise<boolean>;
  startScan(directory?: string | null): Promise<void>;
  cancelScan(): Promise<void>;
  dismissLastScan(): void;
  retryFailed(): Promise<void>;
  clearHistory(): Promise<void>;
  uploadFiles(paths: string[]): Promise<void>;
  pickAndUpload(): Promise<void>;
  checkForUpdates(): Promise<void>;
  refreshUpdateStatus(): Promise<void>;
  installUpdateNow(): Promise<void>;
  postponeUpdate(hours?: number): Promise<void>;
  scoutRecentReplay(filePath?: string | null): Promise<void>;
  retryActiveLobby(): Promise<void>;
  refreshAccount(): Promise<void>;
  startPairing(): Promise<void>;
  cancelPairing(): void;
  unpairAccount(): Promise<void>;
  dismissLatestMatch(): void;
}

export interface AppStore {
  state: AppState;
  actions: AppActions;
}

const AppStoreContext = createContext<AppStore | null>(null);

/** What the provider keeps beside the state record. */
class StoreRuntime {
  toastCounter = 0;
  statsTimer: ReturnType<typeof setTimeout> | null = null;
  accountTimer: ReturnType<typeof setTimeout> | null = null;
  account: AccountStatus | null = null;
  watcherByEvent = false;
  /** A scan event has come since the page subscribed: it is newer than the status's scan. */
  scanByEvent = false;
  /** The keyring's wait as the latest watcher status told it: null once it has answered, undefined before any status. */
  keyringWait: string | null | undefined = undefined;
  /** The account's load waits for the keyring's answer. */
  accountAfterKeyring = false;
  disposed = false;

  constructor(readonly dispatch: (action: AppAction) => void) {}

  /** Dispatches unless the provider is gone. */
  apply(action: AppAction): void {
    if (!this.disposed) this.dispatch(action);
  }

  toast(kind: ToastKind, text: string): void {
    const id = ++this.toastCounter;
    this.dispatch({ type: "toast", toast: { id, kind, text } });
    setTimeout(() => this.dispatch({ type: "dismiss-toast", id }), TOAST_LIFETIME_MS);
  }

  hasNoStanding(): boolean {
    const standing = this.account?.standing;
    return typeof standing !== "string" || standing === "";
  }

  /** Applies a watcher status; an account load that waited for the keyring goes out once it has answered. */
  applyWatcher(watcher: WatcherStatus): void {
    this.keyringWait = keyringWait(watcher);
    this.apply({ type: "watcher", watcher });
    if (this.keyringWait === null && this.accountAfterKeyring) {
      this.accountAfterKeyring = false;
      this.loadAccount();
    }
  }

  /**
   * Loads the account status. While the keyring cannot tell the install token the request could
   * only fail, and a paired installation would look unpaired: it goes out once the keyring has
   * answered (the keyring's answer comes as a watcher status).
   */
  loadAccount(): void {
    if (this.disposed) return;
    if (typeof this.keyringWait === "string") {
      this.accountAfterKeyring = true;
      return;
    }
    api.getAccountStatus().then(
      (account) => this.apply({ type: "account", account }),
      () => undefined,
    );
  }

  scheduleStatsRefresh(): void {
    if (this.statsTimer !== null || this.disposed) return;
    this.statsTimer = setTimeout(() => {
      this.statsTimer = null;
      api.getStats().then(
        (stats) => this.apply({ type: "stats", stats }),
        (e) => console.error("Failed to load stats:", e),
      );
    }, STATS_REFRESH_DELAY_MS);
  }

  /** A coalesced account load a moment later, through the same keyring gate as the first one. */
  scheduleAccountRefresh(): void {
    if (this.accountTimer !== null || this.disposed) return;
    this.accountTimer = setTimeout(() => {
      this.accountTimer = null;
      this.loadAccount();
    }, ACCOUNT_REFRESH_DELAY_MS);
  }

  reportUploadSummary(result: UploadPathsResult | null | undefined): void {
    if (!result) return;
    this.apply({ type: "history-changed" });
    this.scheduleStatsRefresh();
    if (result.uploaded > 0 || this.hasNoStanding()) this.scheduleAccountRefresh();
    const toast = uploadSummaryToast(result);
    if (toast) this.toast(toast.kind, toast.text);
  }

  /** A finished single upload with a match page becomes the latest match. */
  noteLatestMatch(result: UploadResult): void {
    if (result.batch_mode !== true && hasMatchPage(result)) this.apply({ type: "latest-match", match: result });
  }

  dispose(): void {
    this.disposed = true;
    if (this.statsTimer !== null) clearTimeout(this.statsTimer);
    if (this.accountTimer !== null) clearTimeout(this.accountTimer);
    this.statsTimer = this.accountTimer = null;
  }
}

type Handler = (payload: never) => void;

function eventHandlers(rt: StoreRuntime): Array<[string, Handler]> {
  const handlers: Array<[string, (payload: any) => void]> = [
    [
      "replay-processed",
      (r: UploadResult) => {
        rt.apply({ type: "finished", id: r.id });
        rt.noteLatestMatch(r);
        rt.apply({ type: "history-changed" });
        rt.scheduleStatsRefresh();
        if (rt.hasNoStanding()) rt.scheduleAccountRefresh();
      },
    ],
    [
      "upload-success",
      (r: UploadResult) => {
        rt.apply({ type: "finished", id: r.id });
        rt.noteLatestMatch(r);
        rt.scheduleStatsRefresh();
        if (r.batch_mode !== true || rt.hasNoStanding()) rt.scheduleAccountRefresh();
      },
    ],
    [
      "upload-error",
      (r: UploadResult) => {
        rt.apply({ type: "finished", id: r.id });
        rt.apply({ type: "transient-error", result: r });
      },
    ],
    [
      "upload-progress",
      (p: UploadProgressPayload) =>
        rt.apply({ type: "progress", id: p.id, file_name: p.file_name, stage: p.stage, progress: p.progress, at: Date.now() }),
    ],
    [
      "history-changed",
      () => {
        rt.apply({ type: "history-changed" });
        rt.scheduleStatsRefresh();
      },
    ],
    ["history-cleared", () => rt.apply({ type: "history-cleared" })],
    [
      "scan-progress",
      (p: ScanProgressPayload) => {
        rt.scanByEvent = true;
        rt.apply({ type: "scan-progress", progress: p });
      },
    ],
    [
      "scan-complete",
      (summary: ScanCompletePayload | null) => {
        rt.scanByEvent = true;
        rt.apply({ type: "scan-done", summary: summary ?? null });
        rt.scheduleStatsRefresh();
        if (summary && (summary.uploaded > 0 || rt.hasNoStanding())) rt.scheduleAccountRefresh();
      },
    ],
    [
      "scan-cancelled",
      () => {
        rt.scanByEvent = true;
        rt.apply({ type: "scan-done", summary: null });
        rt.scheduleStatsRefresh();
      },
    ],
    [
      "watcher-status-changed",
      (w: WatcherStatus) => {
        rt.watcherByEvent = true;
        rt.applyWatcher(w);
      },
    ],
    ["config-changed", (c: Settings) => rt.apply({ type: "config", config: c })],
    ["update-status", (u: UpdateStatus) => rt.apply({ type: "update", phase: u })],
    ["update-postponed", (until: number) => rt.apply({ type: "update-postponed", until })],
    ["lobby-updated", (l: ActiveLobby) => rt.apply({ type: "lobby", lobby: l })],
  ];
  return handlers;
}

/** Subscribes to the backend, loads the first state and keeps the pruning going; returns the teardown. */
function startStore(rt: StoreRuntime): () => void {
  const scope = new SubscriptionScope();
  const requests = eventHandlers(rt).map(([name, handler]) =>
    scope.add(listen(name, scope.guard(handler as (p: unknown) => void)), (e) =>
      console.warn(`Failed to listen for ${name}:`, e),
    ),
  );
  const prune = setInterval(
    () => rt.apply({ type: "prune-active", olderThan: Date.now() - ACTIVE_MAX_AGE_MS }),
    PRUNE_PERIOD_MS,
  );

  void Promise.all(requests).then(async () => {
    if (rt.disposed) return;
    // The account is asked once the watcher status has told whether the keyring can give the
    // install token (a failed status load asks it all the same). The status also tells of a scan
    // that runs (or waits for the keyring or the service) since before the page subscribed.
    const watcherThenAccount = async () => {
      try {
        const { scan, ...watcher } = await api.getWatcherStatus();
        if (!rt.disposed && !rt.watcherByEvent) rt.applyWatcher(watcher);
        if (scan && !rt.scanByEvent) rt.apply({ type: "scan-progress", progress: scan });
      } finally {
        rt.loadAccount();
      }
    };
    const [config, , stats, update, lobby] = await Promise.allSettled([
      api.getConfig(),
      watcherThenAccount(),
      api.getStats(),
      api.getUpdateStatus(),
      api.getActiveLobby(),
    ]);
    if (rt.disposed) return;
    if (config.status === "fulfilled") rt.apply({ type: "config", config: config.value });
    else rt.apply({ type: "config", config: null, error: errorText(config.reason) });
    if (stats.status === "fulfilled") rt.apply({ type: "stats", stats: stats.value });
    if (update.status === "fulfilled") rt.apply({ type: "update", phase: update.value });
    if (lobby.status === "fulfilled" && lobby.value != null) rt.apply({ type: "lobby", lobby: lobby.value });
    rt.scheduleStatsRefresh();
  });

  return () => {
    rt.dispose();
    scope.dispose();
    clearInterval(prune);
  };
}

function buildActions(rt: StoreRuntime): AppActions {
  const failToast = (prefix: string) => (e: unknown) => rt.toast("error", failureText(prefix, e));
  return {
    toast: (kind, text) => rt.toast(kind, text),
    dismissToast: (id) => rt.dispatch({ type: "dismiss-toast", id }),
    async saveConfig(config) {
      let answer: Awaited<ReturnType<typeof api.setConfig>>;
      try {
        answer = await api.setConfig(config);
      } catch (e) {
        failToast("Could not save settings: ")(e);
        return false;
      }
      rt.apply({ type: "config", config });
      // Saved all the same; start at login that could not follow is a message of its own.
      const login = answer?.launch_on_startup_error;
      if (typeof login === "string" && login !== "") rt.toast("error", login);
      return true;
    },
    async startScan(directory = null) {
      try {
        const started = await api.scanDirectory(directory ?? null);
        if (started?.total_files === 0) rt.toast("info", "No replay files found in that folder.");
      } catch (e) {
        failToast("Could not start scan: ")(e);
      }
    },
    async cancelScan() {
      await api.cancelScan().catch(failToast("Could not cancel: "));
    },
    dismissLastScan: () => rt.dispatch({ type: "dismiss-last-scan" }),
    async retryFailed() {
      rt.apply({ type: "clear-transient-errors" });
      try {
        await api.retryFailed();
        rt.toast("info", "Retrying failed replays…");
      } catch (e) {
        failToast("Could not retry: ")(e);
      }
    },
    async clearHistory() {
      try {
        await api.clearHistory();
        rt.toast("success", "History cleared. Rescanning your replay folder…");
      } catch (e) {
        failToast("Could not clear history: ")(e);
      }
    },
    async uploadFiles(paths) {
      if (paths.length === 0) return;
      try {
        rt.reportUploadSummary(await api.uploadPaths(paths));
      } catch (e) {
        rt.toast("error", errorText(e));
      }
    },
    async pickAndUpload() {
      try {
        const picked = await openDialog({
          multiple: true,
          filters: [{ name: "Heroes Replays", extensions: ["StormReplay"] }],
        });
        if (picked == null) return;
        const paths = Array.isArray(picked) ? picked : [picked];
        if (paths.length === 0) return;
        rt.reportUploadSummary(await api.uploadPaths(paths));
      } catch (e) {
        failToast("Upload failed: ")(e);
      }
    },
    async checkForUpdates() {
      try {
        const answer = await api.checkForUpdates();
        rt.apply({ type: "update", phase: answer.phase });
      } catch (e) {
        rt.apply({ type: "update", phase: { status: "error", message: errorText(e) } });
      }
    },
    async refreshUpdateStatus() {
      try {
        rt.apply({ type: "update", phase: await api.getUpdateStatus() });
      } catch {
        // A background refresh: the status stays as it was.
      }
    },
    async installUpdateNow() {
      await api.installUpdateNow().catch(failToast("Could not install update: "));
    },
    async postponeUpdate(hours = 24) {
      try {
        const until = await api.postponeUpdate(hours);
        rt.apply({ type: "update-postponed", until });
        rt.toast("info", `Automatic update install postponed for ${hours} hours.`);
      } catch (e) {
        failToast("Could not postpone update: ")(e);
      }
    },
    async scoutRecentReplay(filePath = null) {
      try {
        rt.apply({ type: "lobby", lobby: await api.scoutRecentReplay(filePath ?? null) });
      } catch (e) {
        failToast("Could not scout replay lobby: ")(e);
      }
    },
    async retryActiveLobby() {
      try {
        rt.apply({ type: "lobby", lobby: await api.retryActiveLobby() });
      } catch (e) {
        failToast("Could not retry lobby lookup: ")(e);
      }
    },
    async refreshAccount() {
      try {
        rt.apply({ type: "account", account: await api.getAccountStatus() });
      } catch (e) {
        failToast("Could not refresh Tarvix account: ")(e);
      }
    },
    async startPairing() {
      rt.apply({ type: "account-busy", busy: true });
      try {
        const challenge = await api.startAccountPairing();
        rt.apply({ type: "pairing", pairing: challenge });
        try {
          await openUrl(challenge.claimUrl);
        } catch {
          rt.toast("info", "Could not open browser automatically. Use Re-open Browser to confirm pairing.");
        }
      } catch (e) {
        failToast("Could not start account pairing: ")(e);
      } finally {
        rt.apply({ type: "account-busy", busy: false });
      }
    },
    cancelPairing: () => rt.apply({ type: "pairing", pairing: null }),
    async unpairAccount() {
      rt.apply({ type: "account-busy", busy: true });
      try {
        await api.unpairAccount();
        const account = await api.getAccountStatus();
        rt.apply({ type: "account", account });
        rt.apply({ type: "pairing", pairing: null });
        rt.toast("info", "Disconnected from your Tarvix account.");
      } catch (e) {
        failToast("Could not disconnect account: ")(e);
      } finally {
        rt.apply({ type: "account-busy", busy: false });
      }
    },
    dismissLatestMatch: () => rt.dispatch({ type: "latest-match", match: null }),
  };
}

/** Checks a pending pairing every 2500 ms until it is confirmed, expires or is dropped. */
function usePairingPoll(rt: StoreRuntime, pairing: AppState["pairing"]): void {
  useEffect(() => {
    if (!pairing) return;
    let stopped = false;
    const timer = setInterval(() => {
      if (Date.now() >= pairing.expiresAtMs) {
        stopped = true;
        clearInterval(timer);
        rt.apply({ type: "pairing", pairing: null });
        rt.toast("info", "Pairing code expired. Start pairing again from Settings.");
        return;
      }
      api.getAccountStatus().then(
        (account) => {
          if (stopped || rt.disposed || !account?.paired) return;
          rt.apply({ type: "account", account });
          rt.toast("success", "Connected to your Tarvix account.");
        },
        () => undefined,
      );
    }, PAIRING_POLL_MS);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [rt, pairing]);
}

export function AppStoreProvider({ children }: { children?: ReactNode }) {
  const [state, dispatch] = useReducer(appReducer, initialState);
  const [rt] = useState(() => new StoreRuntime(dispatch));
  const [actions] = useState(() => buildActions(rt));

  useEffect(() => {
    rt.disposed = false;
    rt.watcherByEvent = false;
    rt.scanByEvent = false;
    rt.keyringWait = undefined;
    rt.accountAfterKeyring = false;
    return startStore(rt);
  }, [rt]);

  useEffect(() => {
    rt.account = state.account;
  }, [rt, state.account]);

  usePairingPoll(rt, state.pairing);

  const value = useMemo(() => ({ state, actions }), [state, actions]);
  return <AppStoreContext.Provider value={value}>{children}</AppStoreContext.Provider>;
}

export function useAppStore(): AppStore {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error("useAppStore must be used inside <AppStoreProvider>");
  return store;
}
