import { describe, expect, it } from "vitest";
import type { LobbyModeRating, LobbyPlayerScout } from "../types";
import {
  defaultMode,
  leagueTierLabel,
  leagueTierStyle,
  lobbyRegion,
  playerProfileUrl,
  ratingForMode,
  team0WinProb,
  teamAverageMmr,
  winRateStyle,
} from "./scout";

const rating = (mmr: number, gamesPlayed: number, leagueTier = "Gold"): LobbyModeRating => ({
  mmr,
  gamesPlayed,
  leagueTier,
  isCalibrating: false,
  winRate: 50,
  topHeroes: [],
});

const player = (slot: number, ratingsByMode: LobbyPlayerScout["ratingsByMode"] = {}): LobbyPlayerScout => ({
  slot,
  team: slot < 5 ? 0 : 1,
  battletag: `Player${slot}#1234`,
  partyId: null,
  partySize: 0,
  gamesPlayed: 500,
  wins: 260,
  losses: 240,
  winRate: 52,
  ratingsByMode,
  topHeroes: [{ hero: "Muradin", gamesPlayed: 40, wins: 22, losses: 18, winRate: 55 }],
});

describe("win probability", () => {
  it.each([
    [2400, 2400, 50],
    [2500, 2400, 64],
    [2600, 2400, 76],
    [2700, 2400, 85],
    [2900, 2400, 85],
    [2300, 2400, 36],
    [1000, 3000, 15],
    [undefined, 2400, 50],
  ])("blue %s against red %s gives %d", (blue, red, p) => {
    expect(team0WinProb(blue, red)).toBe(p);
  });
});

describe("ratings", () => {
  it("All Modes takes the mode played most, then the higher rating, with the player's own totals", () => {
    const p = player(0, { "Storm League": rating(2500, 200, "Diamond"), "Quick Match": rating(2100, 300, "Gold") });
    expect(ratingForMode(p, "All Modes")).toMatchObject({ mmr: 2100, leagueTier: "Gold", gamesPlayed: 500, winRate: 52 });
    const tie = player(1, { "Storm League": rating(2500, 300, "Diamond"), "Quick Match": rating(2100, 300, "Gold") });
    expect(ratingForMode(tie, "All Modes")?.mmr).toBe(2500);
  });

  it("All Modes without a rated mode is unranked but keeps the totals", () => {
    const p = { ...player(0, { ARAM: rating(0, 10) }), ratingsByMode: undefined };
    expect(ratingForMode(p, "All Modes")).toMatchObject({ mmr: 0, leagueTier: "Unranked", gamesPlayed: 500 });
    expect(ratingForMode(player(0, { ARAM: null }), "All Modes")?.mmr).toBe(0);
  });

  it("other modes are looked up as they are", () => {
    expect(ratingForMode(player(0), "Storm League")).toBeUndefined();
    expect(ratingForMode(player(0, { ARAM: rating(1900, 5) }), "ARAM")?.mmr).toBe(1900);
  });

  it("team averages skip unrated players and round halves up", () => {
    const team = [player(0, { ARAM: rating(2001, 1) }), player(1, { ARAM: rating(2002, 1) }), player(2)];
    expect(teamAverageMmr(team, "ARAM")).toBe(2002);
    expect(teamAverageMmr([player(3)], "ARAM")).toBeUndefined();
  });
});

describe("labels and colours", () => {
  it.each([
    ["GRANDMASTER", "Grandmaster", "purple"],
    ["diamond 2", "Diamond 2", "cyan"],
    ["Platinum", "Platinum", "sky"],
    ["Gold", "Gold", "amber"],
    ["Silver", "Silver", "slate"],
    ["Bronze", "Bronze", "orange"],
    ["UNRANKED", "Unranked", "bg-bg-secondary"],
    ["", "Unranked", "bg-bg-secondary"],
  ])("tier %j", (tier, label, colour) => {
    expect(leagueTierLabel(tier)).toBe(label);
    expect(leagueTierStyle(tier)).toContain(colour);
  });

  it.each([
    [55.0, 10, "emerald-400"],
    [50.0, 10, "cyan-300"],
    [49.9, 10, "text-secondary"],
    [46.0, 10, "text-secondary"],
    [45.9, 10, "rose-400"],
    [70, 0, "text-muted"],
  ])("win rate %d over %d games", (rate, games, colour) => {
    expect(winRateStyle(rate, games)).toContain(colour);
  });

  it.each([
    [2, "EU", "https://www.tarvix.gg/players/eu/Player%231234"],
    [4, "NA", "https://www.tarvix.gg/players/na/Player%231234"],
    [undefined, "NA", "https://www.tarvix.gg/players/na/Player%231234"],
  ])("region %s", (region, code, url) => {
    expect(lobbyRegion(region).code).toBe(code);
    expect(playerProfileUrl("Player#1234", region)).toBe(url);
  });

  it.each([
    ["ARAM", "Storm League", "ARAM"],
    ["Unranked Draft", "Quick Match", "Quick Match"],
    [undefined, "Hero League", "Hero League"],
    ["", "", undefined],
  ])("detected %j recommended %j opens on %j", (detected, recommended, mode) => {
    expect(defaultMode(detected, recommended)).toBe(mode);
  });
});
