import { describe, expect, it } from "vitest";
import type { LocalToonFolder } from "../types";
import { autoSelectToonFolders, initialToonSelection, projectToonSelection, relativeReplayDate, workingLimit } from "./toonSelection";

const folder = (toonHandle: string, latestReplayMs = 0, replayCount = 1, claimedOnServer = false): LocalToonFolder => ({
  toonHandle,
  region: 1,
  replayCount,
  latestReplayMs,
  playerName: null,
  battletag: null,
  claimedOnServer,
});

const twelve = Array.from({ length: 12 }, (_, i) => folder(`1-Hero-1-${1000 + i}`, 1000 + i));

describe("workingLimit", () => {
  it.each([
    [undefined, 10],
    [null, 10],
    [0, 10],
    [Number.NaN, 10],
    [0.5, 1],
    [12.9, 12],
    [-4, 1],
  ])("%s gives %d", (max, limit) => expect(workingLimit(max)).toBe(limit));
});

describe("autoSelectToonFolders", () => {
  it("takes claimed folders, then the newest unclaimed ones while room is left", () => {
    const chosen = autoSelectToonFolders({
      folders: [folder("1-hero-1-100", 1), ...twelve],
      serverClaimedHandles: ["1-Hero-1-100", "2-Hero-1-200"],
      maxAllowed: 10,
    });
    expect([...chosen]).toEqual(["1-hero-1-100", ...twelve.slice(4).reverse().map((f) => f.toonHandle)]);
  });

  it("breaks equal times by replay count, then by handle", () => {
    const chosen = autoSelectToonFolders({
      folders: [folder("b", 5, 1), folder("a", 5, 1), folder("c", 5, 9)],
      serverClaimedHandles: [],
      maxAllowed: 2,
    });
    expect([...chosen]).toEqual(["c", "a"]);
  });

  it("leaves no room when the claims fill the limit; blank claims count for nothing", () => {
    const claims = ["a", "b", "c", "d", "e", "", "   "];
    expect([...autoSelectToonFolders({ folders: [folder("x", 9), folder("A")], serverClaimedHandles: claims, maxAllowed: 3 })]).toEqual(["A"]);
  });
});

describe("initialToonSelection", () => {
  const folders = [folder("1-Hero-1-100"), folder("1-Hero-1-200")];
  it.each([
    [[" 1-HERO-1-100 "], ["1-Hero-1-100"]],
    [["1-Hero-1-999"], []],
    [[], []],
  ])("saved %j ticks %j", (saved, ticked) => {
    expect([...initialToonSelection({ folders, savedSelection: saved, serverClaimedHandles: [], maxAllowed: 1 })]).toEqual(ticked);
  });

  it("without a saved list it is the automatic choice", () => {
    expect([...initialToonSelection({ folders, savedSelection: null, serverClaimedHandles: [], maxAllowed: 10 })]).toHaveLength(2);
  });
});

describe("projectToonSelection", () => {
  const claims = [{ handle: "1-Hero-1-1" }, { handle: "1-Hero-1-2" }, { handle: "1-Hero-1-3" }];

  it("new unclaimed ticks over the limit exceed it", () => {
    const folders = [folder("1-Hero-1-1"), ...Array.from({ length: 8 }, (_, i) => folder(`2-Hero-1-${i}`))];
    const p = projectToonSelection({
      folders,
      checkedHandles: folders.map((f) => f.toonHandle),
      serverClaimedToons: claims,
      maxAllowed: 10,
    });
    expect(p.projectedTotal).toBe(11);
    expect(p.newlySelectedHandles).toHaveLength(8);
    expect(p.exceedsCapWithNewFolders).toBe(true);
    expect(p.otherDeviceClaimedToons.map((t) => t.handle)).toEqual(["1-Hero-1-2", "1-Hero-1-3"]);
  });

  it("ticking only claimed folders never exceeds, even over the limit", () => {
    const p = projectToonSelection({
      folders: [folder("1-hero-1-1"), folder("9-Hero-1-9", 0, 1, true)],
      checkedHandles: [" 1-HERO-1-1 ", "9-hero-1-9"],
      serverClaimedToons: claims,
      maxAllowed: 1,
    });
    expect(p.selectedHandles).toEqual(["1-hero-1-1", "9-Hero-1-9"]);
    expect(p.newlySelectedHandles).toEqual([]);
    expect(p.exceedsCapWithNewFolders).toBe(false);
  });
});

describe("relativeReplayDate", () => {
  const NOW = Date.UTC(2024, 5, 15, 12);
  const HOUR = 3_600_000;
  it.each([
    [0, "Unknown date"],
    [-5, "Unknown date"],
    [Number.NaN, "Unknown date"],
    [NOW + HOUR, "Today"],
    [NOW - 23 * HOUR, "Today"],
    [NOW - 47 * HOUR, "Yesterday"],
    [NOW - 29 * 24 * HOUR, "29d ago"],
    [NOW - 30 * 24 * HOUR, "May 16"],
    [NOW - 400 * 24 * HOUR, "May 12, 2023"],
  ])("%s reads %s", (ms, text) => expect(relativeReplayDate(ms, NOW)).toBe(text));
});
