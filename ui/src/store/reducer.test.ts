import { describe, expect, it } from "vitest";
import { replayFile, scanSummary } from "../test/fixtures";
import type { ScanCompletePayload } from "../types";
import { appReducer, EMPTY_STATS, initialState, type AppState } from "./reducer";

const result = (id: string) => replayFile(id, { tarvix_status: { type: "Error", message: "x" } });
const summary = (change: Partial<ScanCompletePayload>) => scanSummary({ processed: 3, total: 3, ...change });

function run(...actions: Parameters<typeof appReducer>[1][]): AppState {
  return actions.reduce(appReducer, initialState);
}

describe("toasts", () => {
  it("keeps the five newest; dismissing a toast that is gone changes nothing", () => {
    let s = initialState;
    for (let id = 1; id <= 6; id++) s = appReducer(s, { type: "toast", toast: { id, kind: "info", text: `t${id}` } });
    expect(s.toasts.map((t) => t.id)).toEqual([2, 3, 4, 5, 6]);
    expect(appReducer(s, { type: "dismiss-toast", id: 1 })).toBe(s);
    expect(appReducer(s, { type: "dismiss-toast", id: 4 }).toasts.map((t) => t.id)).toEqual([2, 3, 5, 6]);
  });
});

describe("transient errors", () => {
  it("moves a repeated id to the front with the new result and keeps twenty", () => {
    let s = initialState;
    for (let i = 1; i <= 20; i++) s = appReducer(s, { type: "transient-error", result: result(`r${i}`) });
    const again = { ...result("r5"), file_name: "again.StormReplay" };
    s = appReducer(s, { type: "transient-error", result: again });
    expect(s.transientErrors).toHaveLength(20);
    expect(s.transientErrors[0]).toBe(again);
    expect(s.transientErrors.filter((r) => r.id === "r5")).toHaveLength(1);
    s = appReducer(s, { type: "transient-error", result: result("r21") });
    expect(s.transientErrors).toHaveLength(20);
    expect(s.transientErrors.some((r) => r.id === "r1")).toBe(false);
  });
});

describe("in-flight uploads", () => {
  const progress = (id: string, stage: string, at: number) =>
    ({ type: "progress", id, file_name: `${id}.StormReplay`, stage, progress: 50, at }) as const;

  it("keeps place and first time through updates and leaves on complete or finish", () => {
    const s = run(progress("a", "hashing", 1000), progress("b", "hashing", 2000), progress("a", "uploading_tarvix", 3000));
    expect([...s.active.keys()]).toEqual(["a", "b"]);
    expect(s.active.get("a")).toMatchObject({ stage: "uploading_tarvix", addedAt: 1000 });
    expect([...appReducer(s, progress("a", "complete", 4000)).active.keys()]).toEqual(["b"]);
    expect([...appReducer(s, { type: "finished", id: "b" }).active.keys()]).toEqual(["a"]);
  });

  it("returns the same state for unknown ids and empty prunes", () => {
    const s = run(progress("a", "hashing", 1000));
    expect(appReducer(s, progress("zzz", "complete", 2000))).toBe(s);
    expect(appReducer(s, { type: "finished", id: "zzz" })).toBe(s);
    expect(appReducer(s, { type: "prune-active", olderThan: 1000 })).toBe(s);
  });

  it("a pruned upload comes back at the end with a fresh time", () => {
    let s = run(progress("old", "hashing", 1000), progress("new", "hashing", 100_000));
    s = appReducer(s, { type: "prune-active", olderThan: 121_000 - 120_000 + 1 });
    expect([...s.active.keys()]).toEqual(["new"]);
    s = appReducer(s, progress("old", "uploading_tarvix", 125_000));
    expect([...s.active.keys()]).toEqual(["new", "old"]);
    expect(s.active.get("old")?.addedAt).toBe(125_000);
  });
});

describe("scans", () => {
  it.each([
    [summary({}), null],
    [summary({ errors: 1 }), "kept"],
    [summary({ uploaded: 2 }), "kept"],
    [summary({ quota_reached: true }), "kept"],
    [null, null],
  ])("scan-done with %j", (done, kept) => {
    const s = run({ type: "scan-progress", progress: { ...summary({}), scanned: 1, stage: "scanning" } }, { type: "scan-done", summary: done });
    expect(s.scan).toBeNull();
    expect(s.lastScan).toBe(kept ? done : null);
    expect(s.historyVersion).toBe(1);
  });

  it("a new scan's progress clears the last summary", () => {
    const s = run(
      { type: "scan-done", summary: summary({ uploaded: 1 }) },
      { type: "scan-progress", progress: { ...summary({}), scanned: 0, stage: "scanning" } },
    );
    expect(s.lastScan).toBeNull();
  });
});

describe("updates", () => {
  const postponed = run({ type: "update-postponed", until: 5000 });
  it.each([
    [{ status: "ready", version: "1.0.0" }, 5000],
    [{ status: "ready", version: "1.0.0", waiting_on: { reason: "quiet-period", remaining_secs: 30 } }, null],
    [{ status: "ready", version: "1.0.0", waiting_on: { reason: "postponed", until_ms: 9000 } }, 9000],
    [{ status: "downloading", version: "1.0.0" }, 5000],
  ])("%j leaves the postponement at %s", (phase, until) => {
    expect(appReducer(postponed, { type: "update", phase }).updatePostponedUntil).toBe(until);
  });
});

describe("settings, account and history", () => {
  it("a failed load sets the error; a later config clears it", () => {
    const failed = run({ type: "config", config: null, error: "settings unreadable" });
    expect(failed.config).toBeNull();
    expect(failed.configError).toBe("settings unreadable");
    const cfg = { replay_directory: null } as never;
    const loaded = appReducer(failed, { type: "config", config: cfg });
    expect(loaded.config).toBe(cfg);
    expect(loaded.configError).toBeNull();
  });

  it("a paired account ends a pending pairing; an unpaired one keeps it", () => {
    const pairing = { verifyCode: "ABC", claimUrl: "https://x", expiresAtMs: 1 };
    const pending = run({ type: "pairing", pairing });
    expect(appReducer(pending, { type: "account", account: { paired: false } }).pairing).toBe(pairing);
    expect(appReducer(pending, { type: "account", account: { paired: true } }).pairing).toBeNull();
  });

  it("clearing the history empties what it showed and keeps the rest", () => {
    const lobby = { lobbyHash: "h" } as never;
    const s = run(
      { type: "stats", stats: { ...EMPTY_STATS, total: 5 } },
      { type: "transient-error", result: result("x") },
      { type: "progress", id: "p", file_name: "p", stage: "hashing", progress: 0, at: 1 },
      { type: "latest-match", match: result("m") },
      { type: "lobby", lobby },
      { type: "history-cleared" },
    );
    expect(s.stats).toBe(EMPTY_STATS);
    expect(s.active.size).toBe(0);
    expect(s.transientErrors).toEqual([]);
    expect(s.latestMatch).toBeNull();
    expect(s.lobby).toBe(lobby);
    expect(s.historyVersion).toBe(1);
  });
});
