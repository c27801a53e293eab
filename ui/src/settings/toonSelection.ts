// Which local account folders are ticked, and whether a selection fits the service's limit of
// distinct account folders per installation.
import type { ClaimedToonSummary, LocalToonFolder } from "../types";

export const DEFAULT_TOON_LIMIT = 10;

/** The working limit: 10 when missing or 0, rounded down, never below 1. */
export function workingLimit(maxAllowed: number | null | undefined): number {
  const n = typeof maxAllowed === "number" && !Number.isNaN(maxAllowed) && maxAllowed !== 0 ? maxAllowed : DEFAULT_TOON_LIMIT;
  return Math.max(1, Math.floor(n));
}

function claimedSet(handles: Iterable<string | null | undefined>): Set<string> {
  const set = new Set<string>();
  for (const h of handles) {
    const key = typeof h === "string" ? h.trim().toLowerCase() : "";
    if (key !== "") set.add(key);
  }
  return set;
}

const collator = new Intl.Collator();

/** Every claimed folder, then the most recently played unclaimed ones while room is left. */
export function autoSelectToonFolders({
  folders,
  serverClaimedHandles,
  maxAllowed,
}: {
  folders: LocalToonFolder[];
  serverClaimedHandles: Array<string | null | undefined>;
  maxAllowed?: number | null;
}): Set<string> {
  const limit = workingLimit(maxAllowed);
  const claimed = claimedSet(serverClaimedHandles);
  const result = new Set<string>();
  const candidates: LocalToonFolder[] = [];
  for (const folder of folders) {
    if (claimed.has(folder.toonHandle.toLowerCase()) || folder.claimedOnServer) result.add(folder.toonHandle);
    else candidates.push(folder);
  }
  const room = Math.max(0, limit - claimed.size);
  const sorted = [...candidates].sort(
    (a, b) =>
      (b.latestReplayMs ?? 0) - (a.latestReplayMs ?? 0) ||
      (b.replayCount ?? 0) - (a.replayCount ?? 0) ||
      collator.compare(a.toonHandle, b.toonHandle),
  );
  for (const folder of sorted.slice(0, room)) result.add(folder.toonHandle);
  return result;
}

/** The ticks when the list loads: a saved allowlist's listed folders, else the automatic choice. */
export function initialToonSelection({
  folders,
  savedSelection,
  serverClaimedHandles,
  maxAllowed,
}: {
  folders: LocalToonFolder[];
  savedSelection?: string[] | null;
  serverClaimedHandles: Array<string | null | undefined>;
  maxAllowed?: number | null;
}): Set<string> {
  if (Array.isArray(savedSelection)) {
    const saved = new Set(savedSelection.map((h) => String(h).trim().toLowerCase()));
    return new Set(folders.filter((f) => saved.has(f.toonHandle.toLowerCase())).map((f) => f.toonHandle));
  }
  return autoSelectToonFolders({ folders, serverClaimedHandles, maxAllowed });
}

export interface ToonProjection {
  selectedHandles: string[];
  newlySelectedHandles: string[];
  otherDeviceClaimedToons: ClaimedToonSummary[];
  projectedTotal: number;
  exceedsCapWithNewFolders: boolean;
}

/** What the current ticks mean for the limit. */
export function projectToonSelection({
  folders,
  checkedHandles,
  serverClaimedToons,
  maxAllowed,
}: {
  folders: LocalToonFolder[];
  checkedHandles: Iterable<string>;
  serverClaimedToons: ClaimedToonSummary[];
  maxAllowed?: number | null;
}): ToonProjection {
  const limit = workingLimit(maxAllowed);
  const local = new Set(folders.map((f) => f.toonHandle.toLowerCase()));
  const claimed = claimedSet(serverClaimedToons.map((t) => t.handle));
  const otherDeviceClaimedToons = serverClaimedToons.filter((t) => {
    const key = typeof t.handle === "string" ? t.handle.trim() : "";
    return key !== "" && !local.has(key.toLowerCase());
  });
  const checked = new Set([...checkedHandles].map((h) => h.trim().toLowerCase()));
  const selectedHandles: string[] = [];
  const newlySelectedHandles: string[] = [];
  for (const folder of folders) {
    const key = folder.toonHandle.toLowerCase();
    if (!checked.has(key)) continue;
    selectedHandles.push(folder.toonHandle);
    if (!claimed.has(key) && !folder.claimedOnServer) newlySelectedHandles.push(folder.toonHandle);
  }
  const projectedTotal = claimed.size + newlySelectedHandles.length;
  return {
    selectedHandles,
    newlySelectedHandles,
    otherDeviceClaimedToons,
    projectedTotal,
    exceedsCapWithNewFolders: newlySelectedHandles.length > 0 && projectedTotal > limit,
  };
}

const DAY_MS = 86_400_000;
const monthDay = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
const monthDayYear = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric", year: "numeric" });

/** "Today", "Yesterday", "5d ago", or a month-and-day date for 30 days and more. */
export function relativeReplayDate(ms: number | null | undefined, now: number = Date.now()): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "Unknown date";
  const days = Math.floor((now - ms) / DAY_MS);
  if (days <= 0) return "Today";
  if (days === 1) return "Yesterday";
  if (days < 30) return `${days}d ago`;
  try {
    return (days > 300 ? monthDayYear : monthDay).format(new Date(ms));
  } catch {
    return `${days}d ago`;
  }
}
