import { describe, expect, it } from "vitest";
import { scanSummary } from "../test/fixtures";
import { uploadSummaryToast } from "./uploadSummary";

describe("uploadSummaryToast", () => {
  it.each([
    [{ total: 1, uploaded: 1 }, "success", "Replay uploaded to Tarvix."],
    [{ total: 1, duplicates: 1 }, "info", "Replay is already on Tarvix (duplicate)."],
    [{ total: 1, skipped: 1 }, "info", "Replay skipped (unsupported mode or patch)."],
    [{ total: 1, errors: 1 }, "error", "Replay failed to upload."],
    [{ total: 3, uploaded: 2, duplicates: 1 }, "success", "Processed 3 replays (2 uploaded, 1 duplicate)."],
    [{ total: 4, duplicates: 2, skipped: 2 }, "info", "Processed 4 replays (2 duplicates, 2 skipped)."],
    [{ total: 5, uploaded: 3, errors: 2 }, "error", "Processed 5 replays (3 uploaded, 2 failed)."],
    [{ total: 0, quota_reached: true }, "info", "Daily upload quota reached (remaining replays deferred). Resets at UTC midnight."],
    [
      { total: 1500, uploaded: 1200, quota_reached: true, quota_deferred: 300 },
      "info",
      "Daily upload quota reached (1,200 uploaded, 300 deferred for later). Resets at UTC midnight.",
    ],
  ])("%j", (change, kind, text) => {
    expect(uploadSummaryToast(scanSummary(change))).toEqual({ kind, text });
  });

  it.each([[{ total: 0 }], [{ total: 1 }]])("no toast for %j", (change) => {
    expect(uploadSummaryToast(scanSummary(change))).toBeNull();
  });
});
