import { describe, expect, it } from "vitest";
import type { ActiveUpload } from "../../store/reducer";
import { replayFile } from "../../test/fixtures";
import type { UploadResult } from "../../types";
import { assembleRows, emptyKind, pageCount, searchQuery, type HistoryTabId } from "./rows";

const result = (id: string, change: Partial<UploadResult> = {}) =>
  replayFile(id, { tarvix_status: { type: "Error", message: "x" }, ...change });

const active = new Map<string, ActiveUpload>([
  ["up1", { id: "up1", file_name: "Éclair.StormReplay", stage: "hashing", progress: 0, addedAt: 1 }],
]);
const transient = [result("t1", { map_name: "Towers of Doom" })];
const items = [result("s1", { tarvix_status: { type: "Success" } })];

function kinds(tab: HistoryTabId, page: number, search = "") {
  return assembleRows({ active, transientErrors: transient, items, tab, page, search }).map((r) => `${r.kind}:${r.id}`);
}

describe("assembleRows", () => {
  it.each<[HistoryTabId, number, string[]]>([
    ["all", 1, ["active:up1", "transient:t1", "server:s1"]],
    ["all", 2, ["server:s1"]],
    ["success", 1, ["server:s1"]],
    ["failed", 1, ["transient:t1", "server:s1"]],
    ["processing", 1, ["active:up1"]],
    ["processing", 3, ["active:up1"]],
  ])("%s page %d", (tab, page, expected) => {
    expect(kinds(tab, page)).toEqual(expected);
  });

  it("filters local rows by lower-cased text, leaving the server's rows to the backend", () => {
    expect(kinds("all", 1, " towers ")).toEqual(["transient:t1", "server:s1"]);
    expect(kinds("processing", 1, "ÉCLAIR")).toEqual(["active:up1"]);
    expect(kinds("processing", 1, "zzz")).toEqual([]);
  });
});

describe("empty table and paging", () => {
  it.each<[boolean, string, HistoryTabId, string, string]>([
    [false, "", "all", "watching", "loading"],
    [true, "x", "all", "error", "filtered"],
    [true, "", "failed", "watching", "filtered"],
    [true, "   ", "all", "error", "no-folder"],
    [true, "", "all", "watching", "empty"],
  ])("loaded %s search %j tab %s watcher %s", (loaded, search, tab, watcher, kind) => {
    expect(emptyKind(loaded, search, tab, watcher)).toBe(kind);
  });

  it.each([
    [0, 1],
    [20, 1],
    [21, 2],
    [41, 3],
  ])("%d entries make %d pages", (total, pages) => expect(pageCount(total)).toBe(pages));

  it.each([
    ["   ", null],
    ["  Zera ", "Zera"],
  ])("search %j is sent as %j", (typed, sent) => expect(searchQuery(typed)).toBe(sent));
});
