import { describe, expect, it } from "vitest";
import { updateStatusText } from "../settings/updateStatusText";
import type { UpdateStatus, UpdateWaitReason } from "../types";
import { postponedUntilText, remainingTimeText, updateChipText, updateWaitingText } from "./updateText";

const NOW = Date.UTC(2024, 4, 1, 12, 0, 0);
const LATER = NOW + 3_600_000;

describe("remainingTimeText", () => {
  it.each([
    [0, "< 1 min"],
    [60, "< 1 min"],
    [61, "~2 min"],
    [121, "~3 min"],
    [600, "~10 min"],
  ])("%d s reads %s", (s, text) => expect(remainingTimeText(s)).toBe(text));
});

describe("updateChipText", () => {
  it.each<[UpdateWaitReason | undefined, boolean, string]>([
    [undefined, true, "Update v1.2.0 postponed"],
    [{ reason: "postponed", until_ms: LATER }, false, "Update v1.2.0 postponed"],
    [{ reason: "qirn-running" }, false, "Update v1.2.0 waiting (Qirn running)"],
    [{ reason: "scan-active" }, false, "Update v1.2.0 waiting (scanning)"],
    [{ reason: "uploads-active" }, false, "Update v1.2.0 waiting (uploading)"],
    [{ reason: "live-match-active" }, false, "Update v1.2.0 waiting (in match)"],
    [{ reason: "quiet-period", remaining_secs: 30 }, false, "Update v1.2.0 installs in < 1 min"],
    [{ reason: "dry-run" }, false, "Update v1.2.0 ready (dry run)"],
    [{ reason: "ready-to-install" }, false, "Update v1.2.0 installs when idle"],
    [undefined, false, "Update v1.2.0 installs when idle"],
  ])("%j postponed=%s", (waiting, postponed, text) => {
    expect(updateChipText("1.2.0", waiting, postponed)).toBe(text);
  });
});

describe("updateWaitingText", () => {
  it.each<[UpdateWaitReason | undefined, number | null, string | undefined]>([
    [{ reason: "postponed", until_ms: LATER }, null, `Automatic install postponed until ${postponedUntilText(LATER)}.`],
    [undefined, LATER, `Automatic install postponed until ${postponedUntilText(LATER)}.`],
    [undefined, NOW - 1, undefined],
    [undefined, null, undefined],
    [{ reason: "qirn-running" }, LATER, "Waiting for Heroes of the Storm to close before installing."],
    [{ reason: "quiet-period", remaining_secs: 121 }, null, "Installs automatically once idle (~3 min remaining)."],
    [{ reason: "dry-run" }, null, "It is not installed in a dry run."],
    [{ reason: "ready-to-install" }, null, "Ready — installing on the next idle check."],
    [{ reason: "something-else" }, null, undefined],
  ])("%j with postponement %s", (waiting, until, text) => {
    expect(updateWaitingText(waiting, until, NOW)).toBe(text);
  });

  it("an unreadable time reads later", () => {
    expect(postponedUntilText(Number.NaN)).toBe("later");
    expect(postponedUntilText(9e17)).toBe("later");
  });
});

describe("updateStatusText", () => {
  it.each<[UpdateStatus, number | null, string]>([
    [{ status: "checking" }, null, "Checking for updates…"],
    [{ status: "up-to-date", current: "0.6.1" }, null, "You are running the latest version (v0.6.1)."],
    [{ status: "available", version: "0.7.0", url: "https://x" }, null, "Update v0.7.0 is available to download."],
    [{ status: "downloading", version: "0.7.0" }, null, "Downloading update v0.7.0…"],
    [{ status: "ready", version: "0.7.0" }, null, "Update v0.7.0 is downloaded and installs automatically when the uploader is idle."],
    [
      { status: "ready", version: "0.7.0" },
      LATER,
      `Update v0.7.0 is downloaded. Automatic install postponed until ${postponedUntilText(LATER)}.`,
    ],
    [
      { status: "ready", version: "0.7.0", waiting_on: { reason: "scan-active" } },
      null,
      "Update v0.7.0 is downloaded. Waiting for the current replay scan to finish.",
    ],
    [{ status: "installing", version: "0.7.0" }, null, "Installing v0.7.0… the uploader will restart."],
    [{ status: "error", message: "signature mismatch" }, null, "Update error: signature mismatch"],
    [{ status: "idle" }, null, "v0.6.1. Checks tarvix.gg for signed updates every 30 minutes and installs them while idle."],
    [{ status: "weird" }, null, "v0.6.1. Checks tarvix.gg for signed updates every 30 minutes and installs them while idle."],
  ])("%j", (update, until, text) => {
    expect(updateStatusText(update, "0.6.1", until, false, NOW)).toBe(text);
  });

  // A dry run never installs: no text of it promises an install, whatever the status's reason.
  it.each<[UpdateStatus, number | null, string]>([
    [
      { status: "ready", version: "0.7.0", waiting_on: { reason: "dry-run" } },
      null,
      "Update v0.7.0 is downloaded. It is not installed in a dry run.",
    ],
    [{ status: "ready", version: "0.7.0" }, LATER, "Update v0.7.0 is downloaded. It is not installed in a dry run."],
    [{ status: "idle" }, null, "v0.6.1. Checks tarvix.gg for signed updates when asked; a dry run does not install them."],
  ])("in a dry run %j", (update, until, text) => {
    expect(updateStatusText(update, "0.6.1", until, true, NOW)).toBe(text);
  });
});
