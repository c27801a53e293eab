// The command client: one method per program command the page uses. Each passes its answer or its
// rejection through unchanged.
import { invoke } from "./shell";
import type {
  AccountStatus,
  ActiveLobby,
  FolderValidation,
  GameFolders,
  HistoryPage,
  HistoryQuery,
  LocalToonFolder,
  PairingChallenge,
  ScanStarted,
  SetConfigAnswer,
  Settings,
  UpdateCheckResponse,
  UpdateStatus,
  UploadPathsResult,
  UploadStats,
  WatcherStatus,
} from "../types";

export const api = {
  getConfig: () => invoke<Settings>("get_config"),
  /** Null once saved; a saved config whose start-at-login change failed carries that text. */
  setConfig: (config: Settings) => invoke<SetConfigAnswer | null>("set_config", { config }),
  getDefaultReplayDirectory: () => invoke<string>("get_default_replay_directory"),
  getGameFolders: () => invoke<GameFolders>("get_game_folders"),
  validateDirectory: (path: string) => invoke<FolderValidation>("validate_directory", { path }),
  openLogsFolder: () => invoke<null>("open_logs_folder"),
  openReplayFolder: () => invoke<null>("open_replay_folder"),
  getWatcherStatus: () => invoke<WatcherStatus>("get_watcher_status"),
  getHistory: (query: HistoryQuery) => invoke<HistoryPage>("get_upload_history", { query }),
  getStats: () => invoke<UploadStats>("get_upload_stats"),
  clearHistory: () => invoke<null>("clear_upload_history"),
  retryFailed: () => invoke<ScanStarted>("retry_failed_uploads"),
  uploadPaths: (paths: string[]) => invoke<UploadPathsResult>("upload_paths", { paths }),
  scanDirectory: (directoryPath: string | null) => invoke<ScanStarted>("scan_directory", { directoryPath }),
  cancelScan: () => invoke<boolean>("cancel_scan"),
  checkForUpdates: () => invoke<UpdateCheckResponse>("check_for_updates"),
  getUpdateStatus: () => invoke<UpdateStatus>("get_update_status"),
  installUpdateNow: () => invoke<null>("install_update_now"),
  postponeUpdate: (hours: number) => invoke<number>("postpone_update", { hours }),
  getActiveLobby: () => invoke<ActiveLobby | null>("get_active_lobby"),
  scoutRecentReplay: (filePath: string | null = null) => invoke<ActiveLobby>("scout_recent_replay", { filePath }),
  retryActiveLobby: () => invoke<ActiveLobby>("retry_active_lobby"),
  getAccountStatus: () => invoke<AccountStatus>("get_account_status"),
  startAccountPairing: () => invoke<PairingChallenge>("start_account_pairing"),
  unpairAccount: () => invoke<null>("unpair_account"),
  listLocalToonFolders: (directoryPath: string | null = null) =>
    invoke<LocalToonFolder[]>("list_local_toon_folders", { directoryPath }),
};

export type Api = typeof api;
