import { describe, expect, it } from "vitest";
import { scanSummary, uploadResult } from "../test/fixtures";
import { scanNotification, uploadNotification } from "./notificationText";

describe("uploadNotification", () => {
  it.each([
    [{ map_name: "Cursed Hollow", game_result: "Storm League (2.55)" }, "Cursed Hollow • Storm League (2.55) (match.StormReplay)"],
    [{ map_name: "Cursed Hollow" }, "Cursed Hollow (match.StormReplay)"],
    [{ map_name: "", game_result: null }, "Successfully uploaded: match.StormReplay"],
    [{ file_name: "<b>x</b>.StormReplay" }, "Successfully uploaded: <b>x</b>.StormReplay"],
  ])("one upload %j", (change, body) => {
    expect(uploadNotification([uploadResult(change)])).toEqual({ title: "Replay Uploaded", body });
  });

  it("several uploads are counted", () => {
    expect(uploadNotification([uploadResult({}), uploadResult({}), uploadResult({})])).toEqual({
      title: "Replays Uploaded",
      body: "Successfully uploaded 3 replays.",
    });
  });
});

describe("scanNotification", () => {
  it.each([
    [{ uploaded: 1, duplicates: 2 }, "Scan Complete", "Successfully uploaded 1 replay (2 duplicates skipped)."],
    [{ uploaded: 3, duplicates: 1 }, "Scan Complete", "Successfully uploaded 3 replays (1 duplicate skipped)."],
    [{ uploaded: 2 }, "Scan Complete", "Successfully uploaded 2 replays."],
    [{ quota_reached: true, quota_deferred: 1 }, "Daily Upload Quota Reached", "1 replay deferred until UTC midnight."],
    [{ quota_reached: true, quota_deferred: 0 }, "Daily Upload Quota Reached", "0 replays deferred until UTC midnight."],
    [
      { quota_reached: true, uploaded: 1, quota_deferred: 2500 },
      "Daily Upload Quota Reached",
      "Uploaded 1 replay; 2,500 remaining will upload automatically after UTC midnight.",
    ],
  ])("%j", (change, title, body) => {
    expect(scanNotification(scanSummary(change))).toEqual({ title, body });
  });

  it("a scan that uploaded nothing is not announced", () => {
    expect(scanNotification(scanSummary({ duplicates: 4 }))).toBeNull();
  });
});
