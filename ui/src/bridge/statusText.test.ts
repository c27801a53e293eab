import { describe, expect, it } from "vitest";
import { skipReasonLabel, skipReasonText, skipReasonTooltip, uploadStatusText } from "./statusText";

describe("uploadStatusText", () => {
  it.each([
    [undefined, "Unknown error"],
    [{ type: "Success", message: "Uploaded" }, "Uploaded"],
    [{ type: "Error", message: "" }, "Error"],
    [{ type: "Error" }, "Error"],
    [{ type: "RateLimited", message: "Slow down" }, "Slow down"],
    [{ type: "Forbidden", message: "" }, "Uploader blocked"],
    [{ type: "Forbidden", message: "Banned install" }, "Banned install"],
    [{ type: "Unreadable", message: "bad header" }, "Unreadable replay: bad header"],
    [{ type: "Skipped", message: "brawl" }, "Brawls are not tracked on Tarvix"],
    [{ type: "Skipped", message: "something_new" }, "Skipped"],
    [{ type: "Duplicate" }, "Already uploaded"],
    [{ type: "InFlight" }, "Already being uploaded"],
  ])("%j reads %s", (status, text) => {
    expect(uploadStatusText(status)).toBe(text);
  });
});

describe("skip reasons", () => {
  it.each([
    ["brawl", "Brawls are not tracked on Tarvix", "Brawl"],
    ["old_patch", "Replay patch is older than the supported patch window", "Old Patch"],
    ["server_skipped", "Tarvix chose not to process this replay", "Server"],
    ["unsupported_patch", "Tarvix no longer accepts replays from this patch", "Old Patch"],
    ["unknown_mode", "Game mode could not be determined", "Unknown Mode"],
    ["disallowed_mode", "This game mode is not tracked on Tarvix", "AI / Custom"],
    ["no_winner", "Match has no winner (disconnect or early leave)", "Incomplete"],
    ["too_large", "File is larger than Tarvix accepts", "Too Large"],
    ["toString", undefined, "Skipped"],
    ["mystery", undefined, "Skipped"],
  ])("%s", (reason, text, label) => {
    expect(skipReasonText(reason)).toBe(text);
    expect(skipReasonLabel(reason)).toBe(label);
  });

  it.each([
    [{ type: "Skipped", message: "old_patch" }, "Storm League (2.55.3)", "Replay patch is older than the supported patch window (replay patch 2.55.3)"],
    [{ type: "Skipped", message: "old_patch" }, "ARAM (2.55)", "Replay patch is older than the supported patch window (replay patch 2.55)"],
    [{ type: "Skipped", message: "old_patch" }, "Custom (2)", "Replay patch is older than the supported patch window"],
    [{ type: "Skipped", message: "old_patch" }, null, "Replay patch is older than the supported patch window"],
    [{ type: "Skipped", message: "unsupported_patch" }, "Storm League (2.55.3)", "Tarvix no longer accepts replays from this patch"],
    [{ type: "Skipped", message: "mystery" }, "Storm League (2.55.3)", "Replay skipped"],
    [{ type: "RateLimited", message: "Try later" }, "Storm League (2.55.3)", "Try later"],
  ])("tooltip of %j with %s", (status, gameResult, text) => {
    expect(skipReasonTooltip(status, gameResult)).toBe(text);
  });
});
