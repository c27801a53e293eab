// JSON records exchanged with the backend, keyed exactly as the backend writes them.

export type SkipReason =
  | "brawl"
  | "old_patch"
  | "server_skipped"
  | "unsupported_patch"
  | "unknown_mode"
  | "disallowed_mode"
  | "no_winner"
  | "too_large";

export type UploadStatusType =
  | "Queued"
  | "Duplicate"
  | "InFlight"
  | "Skipped"
  | "Rejected"
  | "RateLimited"
  | "Unauthorized"
  | "Forbidden"
  | "Error"
  | "Success"
  | "Unreadable";

export interface UploadStatus {
  type: UploadStatusType | string;
  message?: string | null;
}

export interface UploadResult {
  id: string;
  file_name: string;
  file_hash?: string;
  fingerprint?: string | null;
  tarvix_status: UploadStatus;
  map_name?: string | null;
  game_result?: string | null;
  game_length_secs?: number | null;
  player_hero?: string | null;
  player_winner?: boolean | null;
  uploaded_at: string;
  batch_mode?: boolean;
}

export interface Settings {
  replay_directory: string | null;
  launch_on_startup: boolean;
  desktop_notifications: boolean;
  run_in_background: boolean;
  auto_open_lobby_scout: boolean;
  lobby_scout_enabled: boolean;
  lobby_scout_notice_dismissed: boolean;
  upgraded_from_v03_lobby_scout: boolean;
  selected_owner_toons?: string[] | null;
}

/** The answer of set_config when the settings were saved but start at login could not follow. */
export interface SetConfigAnswer {
  launch_on_startup_error?: string;
}

export interface ToonLimitExceeded {
  localCount: number;
  serverClaimedCount: number;
  projectedCount: number;
  maxAllowed: number;
  pausedFoldersCount: number;
}

export interface WatcherStatus {
  /** As the backend tells it; "starting" is the window's own, held until the backend's first status. */
  status: "watching" | "error" | "blocked" | "starting" | string;
  directory: string | null;
  error: string | null;
  dry_run: boolean;
  daily_quota_reset_at_ms?: number;
  daily_quota_message?: string;
  toon_limit_exceeded?: ToonLimitExceeded;
  /** The account folders of the replay folder when the saved selection ticks none of them. */
  unselected_folders?: number;
  /**
   * While the keyring cannot tell the install token (also while it is first asked): its wait's
   * text. The account status cannot be known then.
   */
  keyring_wait?: string;
  /**
   * In the get_watcher_status answer only: the running scan's latest progress, null while no scan
   * runs or before its first progress. A page that opens while a scan runs missed its events.
   */
  scan?: ScanProgressPayload | null;
}

export interface UploadStats {
  total: number;
  successful: number;
  failed: number;
  duplicates: number;
  skipped: number;
  today: number;
}

export interface ScanProgressPayload {
  processed: number;
  total: number;
  duplicates: number;
  skipped: number;
  uploaded: number;
  errors: number;
  scanned: number;
  stage: "scanning" | "uploading" | string;
}

export interface ScanCompletePayload {
  processed: number;
  total: number;
  duplicates: number;
  skipped: number;
  uploaded: number;
  errors: number;
  quota_reached: boolean;
  quota_deferred: number;
  quota_reset_at_ms?: number;
  quota_message?: string;
}

/** The answer of upload_paths: the keys of a scan's summary. */
export type UploadPathsResult = ScanCompletePayload;

export interface UploadProgressPayload {
  id: string;
  file_name: string;
  stage: "hashing" | "uploading_tarvix" | "complete" | string;
  progress: number;
}

export type UpdateWaitReason =
  | { reason: "postponed"; until_ms: number }
  | { reason: "quiet-period"; remaining_secs: number }
  | { reason: "qirn-running" | "scan-active" | "uploads-active" | "live-match-active" | "dry-run" | "ready-to-install" }
  | { reason: string; until_ms?: number; remaining_secs?: number };

export interface UpdateStatus {
  status: "idle" | "checking" | "up-to-date" | "available" | "downloading" | "ready" | "installing" | "error" | string;
  current?: string;
  version?: string;
  url?: string;
  message?: string;
  waiting_on?: UpdateWaitReason;
}

export interface UpdateCheckResponse {
  current_version: string;
  phase: UpdateStatus;
}

export interface LobbyHeroStat {
  hero: string;
  gamesPlayed: number;
  wins: number;
  losses: number;
  winRate: number | null;
  mmr?: number;
}

export interface LobbyModeRating {
  gameType?: string;
  mmr: number;
  leagueTier?: string | null;
  isCalibrating?: boolean;
  gamesPlayed: number;
  wins?: number;
  losses?: number;
  winRate: number | null;
  topHeroes?: LobbyHeroStat[];
}

export interface LobbyPlayerScout {
  slot: number;
  team: number;
  battletag: string;
  partyId: string | null;
  partySize: number;
  hero?: string | null;
  gamesPlayed: number;
  wins: number;
  losses: number;
  winRate: number | null;
  ratingsByMode?: Record<string, LobbyModeRating | null> | null;
  topHeroes?: LobbyHeroStat[] | null;
}

export interface ActiveLobby {
  lobbyHash: string;
  region: number;
  detectedAt?: string;
  source: "live" | "replay" | string;
  recommendedMode: string;
  detectedMode?: string | null;
  gameMap?: string | null;
  players: LobbyPlayerScout[];
  loading: boolean;
  error: string | null;
}

export interface LinkedBattletagSummary {
  battletag: string;
  region: number;
  isPrimary: boolean;
}

export interface ClaimedToonSummary {
  handle: string;
  region?: number | null;
  battletag?: string | null;
}

export interface AccountStatus {
  paired: boolean;
  installId?: string | null;
  standing?: string | null;
  acceptedUploads?: number;
  maskedEmail?: string | null;
  subscriptionStatus?: string | null;
  linkedBattletags?: LinkedBattletagSummary[];
  unlinkedDiscoveredCount?: number;
  claimedToons?: ClaimedToonSummary[];
  claimedToonsCount?: number;
  effectiveClaimedToonsCount?: number;
  maxClaimedToons?: number;
}

export interface PairingChallenge {
  verifyCode: string;
  claimUrl: string;
  expiresAtMs: number;
}

export interface HistoryQuery {
  offset: number;
  limit: number;
  tab: "all" | "success" | "duplicate" | "skipped" | "failed";
  search: string | null;
}

export interface HistoryPage {
  items: UploadResult[];
  total: number;
}

/** Where the game's folders are looked for (get_game_folders): the Wine and Proton prefixes in
 * play and the lobby folders watched, in search order, the system temporary folder's last. */
export interface GameFolders {
  prefixes: string[];
  lobby_folders: string[];
}

export interface FolderValidation {
  ok: boolean;
  message: string | null;
  replays_found: number;
}

export interface LocalToonFolder {
  toonHandle: string;
  region: number;
  replayCount: number;
  latestReplayMs: number;
  playerName: string | null;
  battletag: string | null;
  claimedOnServer: boolean;
}

export interface ScanStarted {
  total_files: number;
}
