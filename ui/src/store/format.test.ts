import { describe, expect, it } from "vitest";
import { uploadResult } from "../test/fixtures";
import type { UploadResult } from "../types";
import {
  errorText,
  failureText,
  formatGameLength,
  hasMatchPage,
  matchLabel,
  matchPageUrl,
  quotaResetText,
  quotaResetTime,
  regionCode,
  standingDisplay,
} from "./format";

describe("failureText", () => {
  it.each([
    ["Could not open logs folder: ", "Could not open logs folder: no file manager", "Could not open logs folder: no file manager"],
    ["Could not open logs folder: ", "Could not create logs folder: Permission denied", "Could not open logs folder: Could not create logs folder: Permission denied"],
    ["Could not open replay folder: ", "Could not open replay folder: no file manager", "Could not open replay folder: no file manager"],
    ["Could not open replay folder: ", "No replay directory configured", "Could not open replay folder: No replay directory configured"],
    ["Could not save settings: ", new Error("disk full"), "Could not save settings: disk full"],
    ["Could not retry: ", { reason: "ledger" }, 'Could not retry: {"reason":"ledger"}'],
  ])("%s with %j reads %s", (prefix, failure, text) => {
    expect(failureText(prefix, failure)).toBe(text);
  });
});

describe("errorText", () => {
  it.each([
    ["No replay directory configured", "No replay directory configured"],
    [new Error("boom"), "boom"],
    [{ code: 7 }, '{"code":7}'],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
  ])("%j gives %s", (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });

  it("survives a value that cannot be written as JSON", () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(errorText(loop)).toBe("[object Object]");
  });
});

describe("match pages", () => {
  it.each([
    [{ fingerprint: "abc", tarvix_status: { type: "Queued" } }, true],
    [{ fingerprint: "abc", tarvix_status: { type: "InFlight" } }, true],
    [{ fingerprint: "   ", tarvix_status: { type: "Success" } }, false],
    [{ fingerprint: undefined, tarvix_status: { type: "Success" } }, false],
    [{ fingerprint: "abc", tarvix_status: { type: "Error", message: "x" } }, false],
    [{ fingerprint: "abc", tarvix_status: { type: "Skipped", message: "brawl" } }, false],
  ])("%j has a match page: %s", (change, expected) => {
    expect(hasMatchPage(uploadResult(change as Partial<UploadResult>))).toBe(expected);
  });

  it("escapes the trimmed fingerprint as one path component", () => {
    expect(matchPageUrl(" a/b c#d ")).toBe("https://www.tarvix.gg/replays/a%2Fb%20c%23d");
  });

  it.each([
    [{ player_hero: "Zeratul", map_name: "Cursed Hollow" }, "Zeratul on Cursed Hollow"],
    [{ map_name: "Cursed Hollow" }, "on Cursed Hollow"],
    [{ player_hero: "Zeratul" }, "Zeratul"],
    [{}, "match.StormReplay"],
  ])("matchLabel of %j", (change, label) => {
    expect(matchLabel(uploadResult(change))).toBe(label);
  });
});

describe("small formats", () => {
  it.each([
    [1, "NA"],
    [2, "EU"],
    [3, "KR"],
    [5, "CN"],
    [4, "R4"],
    [98, "R98"],
  ])("region %d is %s", (id, code) => {
    expect(regionCode(id)).toBe(code);
  });

  it.each([
    [45, "0:45"],
    [723, "12:03"],
    [4500, "75:00"],
    [59.6, "1:00"],
    [0, undefined],
    [-5, undefined],
    [Number.NaN, undefined],
    [null, undefined],
  ])("game length %s reads %s", (seconds, text) => {
    expect(formatGameLength(seconds as number)).toBe(text);
  });

  it.each([undefined, null, 0, -1, Number.NaN, Number.POSITIVE_INFINITY, 9e15])("reset time %s is UTC midnight", (ms) => {
    expect(quotaResetTime(ms as number)).toBe("UTC midnight");
    expect(quotaResetText(ms as number)).toBe("UTC midnight");
  });

  it("a valid reset time is a local clock time followed by (UTC midnight)", () => {
    const ms = Date.UTC(2024, 4, 2, 0, 0, 0);
    expect(quotaResetText(ms)).toBe(`${quotaResetTime(ms)} (UTC midnight)`);
    expect(quotaResetTime(ms)).toMatch(/\d{1,2}:\d{2}/);
  });
});

describe("standingDisplay", () => {
  it.each([
    [" Trusted ", "Trusted"],
    ["ESTABLISHED", "Established"],
    ["new", "New · Verifying"],
    ["probation", "New · Verifying"],
  ])("%j shows %s", (standing, label) => {
    expect(standingDisplay(standing)?.label).toBe(label);
  });

  it.each(["", "   ", null, undefined])("%j has no display", (standing) => {
    expect(standingDisplay(standing)).toBeUndefined();
  });

  it("only the new standing carries hint and banner", () => {
    expect(standingDisplay("trusted")?.inlineHint).toBeNull();
    const fresh = standingDisplay("new")!;
    expect(fresh.bannerTitle).toBe("New uploader install — replays saved & pending verification");
    expect(fresh.inlineHint).toContain("Avoid reinstalling so your progress isn’t reset.");
  });
});
