// Ratings, averages and the win estimate of the Live Scout screen.
import { SITE_ORIGIN } from "../config";
import { REGIONS, type Region } from "../store/format";
import type { LobbyHeroStat, LobbyModeRating, LobbyPlayerScout } from "../types";

export const RATING_MODES = ["Storm League", "Quick Match", "ARAM", "All Modes"] as const;
export const ALL_MODES = "All Modes";

/** The lobby's region; any unknown id reads as NA. */
export function lobbyRegion(region: number | null | undefined): Region {
  return (region != null && REGIONS[region]) || REGIONS[1];
}

export const PARTY_STYLES: Record<string, { label: string; className: string }> = {
  "party-1": { label: "Party A", className: "bg-cyan-500/15 text-cyan-300 border-cyan-400/35" },
  "party-2": { label: "Party B", className: "bg-purple-500/15 text-purple-300 border-purple-400/35" },
  "party-3": { label: "Party C", className: "bg-amber-500/15 text-amber-300 border-amber-400/35" },
  "party-4": { label: "Party D", className: "bg-emerald-500/15 text-emerald-300 border-emerald-400/35" },
};

export function partyStyle(partyId: string | null | undefined) {
  return typeof partyId === "string" && Object.hasOwn(PARTY_STYLES, partyId) ? PARTY_STYLES[partyId] : undefined;
}

const TIER_STYLES: Array<[string, string]> = [
  ["master", "bg-purple-500/20 text-purple-200 border-purple-400/40"],
  ["diamond", "bg-cyan-500/20 text-cyan-200 border-cyan-400/40"],
  ["platinum", "bg-sky-500/20 text-sky-200 border-sky-400/40"],
  ["gold", "bg-amber-500/20 text-amber-200 border-amber-400/40"],
  ["silver", "bg-slate-400/20 text-slate-200 border-slate-300/40"],
  ["bronze", "bg-orange-700/25 text-orange-200 border-orange-500/40"],
];

export function leagueTierStyle(tier: string | null | undefined): string {
  const lower = (tier ?? "").toLowerCase();
  for (const [word, style] of TIER_STYLES) if (lower.includes(word)) return style;
  return "bg-bg-secondary text-text-muted border-border";
}

export function leagueTierLabel(tier: string | null | undefined): string {
  if (!tier || tier.toLowerCase() === "unranked") return "Unranked";
  return tier.charAt(0).toUpperCase() + tier.slice(1).toLowerCase();
}

export function winRateStyle(rate: number, games: number): string {
  if (games === 0) return "text-text-muted";
  if (rate >= 55) return "text-emerald-400 font-semibold";
  if (rate >= 50) return "text-cyan-300 font-medium";
  if (rate < 46) return "text-rose-400";
  return "text-text-secondary";
}

/** A player's rating in a mode; for "All Modes" the rating of the mode played most. */
export function ratingForMode(player: LobbyPlayerScout, mode: string): LobbyModeRating | undefined {
  if (mode !== ALL_MODES) return player.ratingsByMode?.[mode] ?? undefined;
  const rated = Object.values(player.ratingsByMode ?? {}).filter(
    (r): r is LobbyModeRating => r != null && typeof r.mmr === "number" && r.mmr > 0,
  );
  // Array.prototype.sort is stable, so remaining ties keep the object's key order.
  rated.sort((a, b) => (b.gamesPlayed ?? 0) - (a.gamesPlayed ?? 0) || b.mmr - a.mmr);
  const best = rated[0];
  return {
    gameType: ALL_MODES,
    mmr: best?.mmr ?? 0,
    leagueTier: best?.leagueTier ?? "Unranked",
    isCalibrating: best?.isCalibrating ?? false,
    gamesPlayed: player.gamesPlayed,
    wins: player.wins,
    losses: player.losses,
    winRate: player.winRate,
    topHeroes: player.topHeroes ?? [],
  };
}

/** Mean rating of the team's rated players, rounded half up; undefined when nobody is rated. */
export function teamAverageMmr(players: LobbyPlayerScout[], mode: string): number | undefined {
  const rated = players.map((p) => ratingForMode(p, mode)?.mmr ?? 0).filter((mmr) => mmr > 0);
  if (rated.length === 0) return undefined;
  return Math.floor(rated.reduce((sum, mmr) => sum + mmr, 0) / rated.length + 0.5);
}

/** Blue's (team 0's) chance in percent, limited to 15..85; 50 without both averages. */
export function team0WinProb(blue: number | undefined, red: number | undefined): number {
  if (blue === undefined || red === undefined) return 50;
  const p = 100 / (1 + 10 ** (-(blue - red) / 400));
  return Math.floor(Math.min(85, Math.max(15, p)) + 0.5);
}

/** The mode a lobby opens on: its detected mode when it has a tab, else its recommended mode. */
export function defaultMode(detectedMode: string | null | undefined, recommendedMode: string | null | undefined): string | undefined {
  if (detectedMode && (RATING_MODES as readonly string[]).includes(detectedMode)) return detectedMode;
  if (recommendedMode) return recommendedMode;
  return undefined;
}

export function playerProfileUrl(battletag: string, region: number | null | undefined): string {
  return `${SITE_ORIGIN}/players/${lobbyRegion(region).code.toLowerCase()}/${encodeURIComponent(battletag)}`;
}

/** The hero chip's tooltip, "{hero} ({mode}): {wins}W–{losses}L ({rate}%)". */
export function heroTooltip(stat: LobbyHeroStat, mode: string): string {
  return `${stat.hero} (${mode}): ${stat.wins}W–${stat.losses}L (${(stat.winRate ?? 0).toFixed(1)}%)`;
}
