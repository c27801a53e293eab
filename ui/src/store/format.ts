// Formatting helpers shared by the screens.
import { SITE_ORIGIN } from "../config";
import type { UploadResult, UploadStatus, WatcherStatus } from "../types";

/**
 * The keyring's wait that the watcher status tells (the account cannot be known meanwhile), or
 * null once the keyring has answered.
 */
export function keyringWait(watcher: WatcherStatus): string | null {
  const wait = watcher.keyring_wait;
  return typeof wait === "string" && wait !== "" ? wait : null;
}

/** Any failure value as text: a text unchanged, an error's message, else its JSON text. */
export function errorText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}

/**
 * The toast text of a failed action: `prefix` (such as "Could not open logs folder: ") and the
 * failure's text, with the prefix left out when the backend's text already begins with it.
 */
export function failureText(prefix: string, failure: unknown): string {
  const text = errorText(failure);
  return text.startsWith(prefix) ? text : `${prefix}${text}`;
}

export function isSuccessStatus(status: UploadStatus | null | undefined): boolean {
  return status?.type === "Queued" || status?.type === "Success";
}

export function isDuplicateStatus(status: UploadStatus | null | undefined): boolean {
  return status?.type === "Duplicate" || status?.type === "InFlight";
}

/** Whether the result's match has a page on the site: a known fingerprint and a kept outcome. */
export function hasMatchPage(result: UploadResult | null | undefined): boolean {
  if (!result) return false;
  const fingerprint = typeof result.fingerprint === "string" ? result.fingerprint.trim() : "";
  return fingerprint !== "" && (isSuccessStatus(result.tarvix_status) || isDuplicateStatus(result.tarvix_status));
}

export function matchPageUrl(fingerprint: string): string {
  return `${SITE_ORIGIN}/replays/${encodeURIComponent(fingerprint.trim())}`;
}

export interface Region {
  /** Shown to the user; in lower case, the region's part of a player page address on the site. */
  code: string;
}

/** The game's regions by id. */
export const REGIONS: Record<number, Region> = {
  1: { code: "NA" },
  2: { code: "EU" },
  3: { code: "KR" },
  5: { code: "CN" },
};

export function regionCode(region: number | null | undefined): string {
  return (region != null && REGIONS[region]?.code) || `R${region}`;
}

const timeOfDay = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });

/** The local time of day of a reset time; "UTC midnight" when there is no usable time. */
export function quotaResetTime(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "UTC midnight";
  try {
    return timeOfDay.format(new Date(ms));
  } catch {
    return "UTC midnight";
  }
}

export function quotaResetText(ms: number | null | undefined): string {
  const time = quotaResetTime(ms);
  return time === "UTC midnight" ? time : `${time} (UTC midnight)`;
}

/** Minutes and two-digit seconds ("12:03"); undefined without a positive length. */
export function formatGameLength(seconds: number | null | undefined): string | undefined {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return undefined;
  const total = Math.round(seconds);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, "0")}`;
}

/** "{hero} on {map}", either part alone, or the file name. */
export function matchLabel(result: UploadResult): string {
  const parts: string[] = [];
  if (result.player_hero) parts.push(result.player_hero);
  if (result.map_name) parts.push(`on ${result.map_name}`);
  return parts.length > 0 ? parts.join(" ") : result.file_name;
}

const groupedFormat = new Intl.NumberFormat();

/** A count with the user's locale digit grouping. */
export function grouped(n: number | null | undefined): string {
  return groupedFormat.format(typeof n === "number" && Number.isFinite(n) ? n : 0);
}

/** "s" unless the count is exactly 1. */
export function plural(n: number, suffix = "s"): string {
  return n === 1 ? "" : suffix;
}

export interface StandingDisplay {
  standing: "trusted" | "established" | "new";
  label: string;
  badgeClass: string;
  tooltip: string;
  inlineHint: string | null;
  bannerTitle: string | null;
  bannerBody: string | null;
}

const ACCENT_TONE = "text-accent-hover bg-accent/15 border-accent/40";

const STANDINGS: Record<"trusted" | "established" | "new", StandingDisplay> = {
  trusted: {
    standing: "trusted",
    label: "Trusted",
    badgeClass: "text-success bg-success/15 border-success/40",
    tooltip:
      "Trusted uploader — your replays count toward MMR, stats, and leaderboards automatically with expanded daily upload limits.",
    inlineHint: null,
    bannerTitle: null,
    bannerBody: null,
  },
  established: {
    standing: "established",
    label: "Established",
    badgeClass: ACCENT_TONE,
    tooltip: "Established uploader — your replays count toward MMR, stats, and leaderboards automatically.",
    inlineHint: null,
    bannerTitle: null,
    bannerBody: null,
  },
  new: {
    standing: "new",
    label: "New · Verifying",
    badgeClass: ACCENT_TONE,
    tooltip:
      "New uploader install — replays appear in Match History right away and count toward MMR & stats once corroborated by another player or after a brief initial verification period (a few days of normal uploads), with automatic backlog backfill. Avoid reinstalling so your progress isn’t reset.",
    inlineHint:
      "Replays are saved in Match History right away and backfill into MMR & stats automatically once corroborated or after a brief initial verification period (a few days of normal uploads). Avoid reinstalling so your progress isn’t reset.",
    bannerTitle: "New uploader install — replays saved & pending verification",
    bannerBody:
      "Replays appear in Match History right away and count toward MMR & stats once corroborated by another player or after a brief initial verification period (a few days of normal uploads), with automatic backlog backfill. Avoid reinstalling so your progress isn’t reset.",
  },
};

/** The display of an installation's standing; undefined when there is none. */
export function standingDisplay(standing: string | null | undefined): StandingDisplay | undefined {
  const key = typeof standing === "string" ? standing.trim().toLowerCase() : "";
  if (key === "") return undefined;
  if (key === "trusted" || key === "established") return STANDINGS[key];
  return STANDINGS.new;
}
