// State, loaders and handlers of the Settings screen that every section relies on.
import { useCallback, useEffect, useId, useMemo, useRef, useState } from "react";
import { useLocation } from "react-router";
import { api } from "../bridge/api";
import { openDialog, TRAY_CHANGED_EVENT, trayExists } from "../bridge/services";
import { useAppStore } from "../store/AppStore";
import { failureText, plural, standingDisplay } from "../store/format";
import { primaryBattletag } from "../shell/Sidebar";
import { useAppVersion } from "../shell/useAppVersion";
import { useBackendEvent } from "../shell/useBackendEvent";
import { useGameFolders } from "../shell/useGameFolders";
import type { ClaimedToonSummary, FolderValidation, LocalToonFolder, Settings, WatcherStatus } from "../types";
import { autoSelectToonFolders, DEFAULT_TOON_LIMIT, initialToonSelection, projectToonSelection } from "./toonSelection";

const NO_CLAIMS: ClaimedToonSummary[] = [];
const PREMIUM = new Set(["premium", "pro", "active"]);

/** What of a watcher status tells where the watch is and whether it runs. */
function watchOf(w: WatcherStatus): string {
  return JSON.stringify([w.status, w.directory ?? null, w.error ?? null]);
}

export function useSettingsFrame() {
  const { state, actions } = useAppStore();
  const { config, account, watcher, update } = state;
  const location = useLocation();
  const ids = { folderInput: useId(), folderStatus: useId(), foldersDescription: useId() };
  const fieldset = useRef<HTMLFieldSetElement>(null);

  const [folderValidation, setFolderValidation] = useState<FolderValidation | null>(null);
  const [defaultReplayDirectory, setDefaultReplayDirectory] = useState("");
  // Unknown (null) until the shell answers, and when it cannot: the switch is then shown.
  const [trayAvailable, setTrayAvailable] = useState<boolean | null>(null);
  const appVersion = useAppVersion();
  const [clearDialogOpen, setClearDialogOpen] = useState(false);
  const [toonFolders, setToonFolders] = useState<LocalToonFolder[]>([]);
  const [toonFoldersLoading, setToonFoldersLoading] = useState(false);
  const [checkedHandles, setCheckedHandles] = useState<Set<string>>(() => new Set());
  const [selectionDirty, setSelectionDirty] = useState(false);
  const [selectionSaving, setSelectionSaving] = useState(false);

  const configuredReplayDirectory = (config?.replay_directory ?? "").trim();
  const effectiveReplayDirectory = configuredReplayDirectory !== "" ? configuredReplayDirectory : defaultReplayDirectory;
  const maxClaimed = account?.maxClaimedToons;
  const toonLimit =
    typeof maxClaimed === "number" && maxClaimed > 0
      ? maxClaimed
      : (watcher.toon_limit_exceeded?.maxAllowed ?? DEFAULT_TOON_LIMIT);
  const claimedToons = account?.claimedToons ?? NO_CLAIMS;
  const claimedHandles = useMemo(() => claimedToons.map((t) => t.handle), [claimedToons]);
  const effectiveClaimedCount =
    typeof account?.effectiveClaimedToonsCount === "number" ? account.effectiveClaimedToonsCount : claimedToons.length;
  const saved = config?.selected_owner_toons;
  const selectionKey = Array.isArray(saved) ? saved.join("|") : "__auto__";
  const customSelection = Array.isArray(saved);
  const folderInvalid = folderValidation !== null && !folderValidation.ok;
  // The prefixes the default folder was looked for in (they follow the chosen folder's prefix).
  const gameFolders = useGameFolders(configuredReplayDirectory);

  const folderProjection = useMemo(
    () => projectToonSelection({ folders: toonFolders, checkedHandles, serverClaimedToons: claimedToons, maxAllowed: toonLimit }),
    [toonFolders, checkedHandles, claimedToons, toonLimit],
  );
  const resetAvailable =
    customSelection &&
    new Set([...claimedHandles, ...toonFolders.map((f) => f.toonHandle)].map((h) => String(h).toLowerCase())).size <=
      toonLimit;

  // 1. The default folder in use, asked again whenever the watched folder changes: while the
  // setting is the default, it follows where the game writes now.
  useEffect(() => {
    let live = true;
    api.getDefaultReplayDirectory().then(
      (dir) => live && typeof dir === "string" && setDefaultReplayDirectory(dir),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [watcher.directory]);

  // Once per visit: update status.
  useEffect(() => {
    void actions.refreshUpdateStatus();
  }, [actions]);

  // The tray, asked once per visit and again whenever the desktop's tray comes or goes (a panel
  // that starts after the program, an AppIndicator extension turned on, a panel that crashed).
  const [trayAsked, setTrayAsked] = useState(0);
  useBackendEvent<null>(TRAY_CHANGED_EVENT, () => setTrayAsked((n) => n + 1));
  useEffect(() => {
    let live = true;
    trayExists().then(
      (exists) => live && setTrayAvailable(exists),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [trayAsked]);

  // The watched folder can be deleted, unmounted or made by the game while the page is open; the
  // watcher then reports another state, and effect 3 judges and lists the folder again. Reports
  // that change nothing of the watch (a quota, the account-folder limit) leave the ticks alone.
  const watch = watchOf(watcher);

  // 2. "#account-folders" brings the folder list into view, again once it has loaded.
  useEffect(() => {
    if (location.hash === "#account-folders" && fieldset.current) {
      fieldset.current.scrollIntoView?.({ behavior: "smooth", block: "center" });
    }
  }, [location.hash, toonFolders.length]);

  // 3. Validation and folder list of the effective folder, again when the watch changed;
  // superseded runs apply nothing.
  const claimedCount = claimedToons.length;
  useEffect(() => {
    if (effectiveReplayDirectory === "") {
      setFolderValidation(null);
      setToonFolders([]);
      setToonFoldersLoading(false);
      return;
    }
    let current = true;
    api.validateDirectory(effectiveReplayDirectory).then(
      (v) => current && setFolderValidation(v ?? null),
      () => current && setFolderValidation(null),
    );
    setToonFoldersLoading(true);
    api
      .listLocalToonFolders(effectiveReplayDirectory)
      .then(
        (list) => current && setToonFolders(Array.isArray(list) ? list : []),
        () => current && setToonFolders([]),
      )
      .finally(() => current && setToonFoldersLoading(false));
    return () => {
      current = false;
    };
  }, [effectiveReplayDirectory, claimedCount, maxClaimed, watch]);

  // 4. The ticks follow every new folder list, saved selection, account status or limit.
  const savedRef = useRef(saved);
  savedRef.current = saved;
  useEffect(() => {
    setCheckedHandles(
      initialToonSelection({
        folders: toonFolders,
        savedSelection: savedRef.current,
        serverClaimedHandles: claimedHandles,
        maxAllowed: toonLimit,
      }),
    );
    setSelectionDirty(false);
  }, [toonFolders, selectionKey, claimedHandles, toonLimit]);

  const patchConfig = useCallback(
    (change: Partial<Settings>) => {
      if (!config) return;
      void actions.saveConfig({ ...config, ...change });
    },
    [config, actions],
  );

  const browseFolder = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({
        directory: true,
        multiple: false,
        title: "Select your Heroes of the Storm replay folder",
        ...(effectiveReplayDirectory !== "" && !folderInvalid ? { defaultPath: effectiveReplayDirectory } : {}),
      });
    } catch (e) {
      actions.toast("error", failureText("Could not open folder picker: ", e));
      return;
    }
    if (typeof picked !== "string") return;
    const trimmed = picked.trim();
    patchConfig({ replay_directory: trimmed === "" ? null : trimmed });
  };

  const openReplayFolder = () =>
    api.openReplayFolder().catch((e) => actions.toast("error", failureText("Could not open replay folder: ", e)));
  const openLogsFolder = () =>
    api.openLogsFolder().catch((e) => actions.toast("error", failureText("Could not open logs folder: ", e)));

  const toggleFolder = (handle: string) => {
    setSelectionDirty(true);
    setCheckedHandles((previous) => {
      const next = new Set(previous);
      const lower = handle.toLowerCase();
      const existing = [...next].find((h) => h.toLowerCase() === lower);
      if (existing !== undefined) next.delete(existing);
      else next.add(handle);
      return next;
    });
  };

  const autoSelect = () => {
    setCheckedHandles(autoSelectToonFolders({ folders: toonFolders, serverClaimedHandles: claimedHandles, maxAllowed: toonLimit }));
    setSelectionDirty(true);
  };

  const saveSelection = async () => {
    if (folderProjection.exceedsCapWithNewFolders || selectionSaving || !config) return;
    setSelectionSaving(true);
    try {
      const handles = folderProjection.selectedHandles;
      if (await actions.saveConfig({ ...config, selected_owner_toons: handles })) {
        setSelectionDirty(false);
        actions.toast(
          "success",
          `Saved ${handles.length} Qirn account folder${plural(handles.length)} — scanning selected folders.`,
        );
      }
    } finally {
      setSelectionSaving(false);
    }
  };

  const resetToAuto = async () => {
    if (selectionSaving || !config) return;
    setSelectionSaving(true);
    try {
      const { selected_owner_toons: _dropped, ...rest } = config;
      void _dropped;
      if (await actions.saveConfig(rest as Settings)) {
        setSelectionDirty(false);
        actions.toast("success", "Reset to automatic mode (all local account folders).");
      }
    } finally {
      setSelectionSaving(false);
    }
  };

  return {
    state,
    actions,
    ids,
    fieldset,
    folderValidation,
    defaultReplayDirectory,
    trayAvailable,
    gameFolders,
    appVersion,
    clearDialogOpen,
    setClearDialogOpen,
    toonFolders,
    toonFoldersLoading,
    checkedHandles,
    selectionDirty,
    selectionSaving,
    configuredReplayDirectory,
    effectiveReplayDirectory,
    toonLimit,
    claimedToons,
    claimedHandles,
    effectiveClaimedCount,
    customSelection,
    folderInvalid,
    folderProjection,
    resetAvailable,
    primaryBattletag: primaryBattletag(account),
    isPremium: typeof account?.subscriptionStatus === "string" && PREMIUM.has(account.subscriptionStatus),
    standing: standingDisplay(account?.standing),
    updateBusy: update.status === "checking" || update.status === "downloading",
    patchConfig,
    browseFolder,
    openReplayFolder,
    openLogsFolder,
    toggleFolder,
    autoSelect,
    saveSelection,
    resetToAuto,
  };
}

export type SettingsFrame = ReturnType<typeof useSettingsFrame>;
