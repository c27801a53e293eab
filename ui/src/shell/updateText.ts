// Texts of the update indicator (top bar) and the updates block (settings).
import type { UpdateWaitReason } from "../types";

export function remainingTimeText(seconds: number): string {
  return seconds <= 60 ? "< 1 min" : `~${Math.ceil(seconds / 60)} min`;
}

const postponedFormat = new Intl.DateTimeFormat(undefined, {
  month: "short",
  day: "numeric",
  hour: "numeric",
  minute: "2-digit",
});

export function postponedUntilText(ms: number | null | undefined): string {
  try {
    if (typeof ms !== "number" || !Number.isFinite(ms)) return "later";
    return postponedFormat.format(new Date(ms));
  } catch {
    return "later";
  }
}

export function updateChipText(version: string | undefined, waitingOn: UpdateWaitReason | undefined, postponed: boolean): string {
  const v = version ?? "";
  if (postponed || waitingOn?.reason === "postponed") return `Update v${v} postponed`;
  switch (waitingOn?.reason) {
    case "qirn-running":
      return `Update v${v} waiting (Qirn running)`;
    case "scan-active":
      return `Update v${v} waiting (scanning)`;
    case "uploads-active":
      return `Update v${v} waiting (uploading)`;
    case "live-match-active":
      return `Update v${v} waiting (in match)`;
    case "quiet-period":
      return `Update v${v} installs in ${remainingTimeText(waitingOn.remaining_secs ?? 0)}`;
    case "dry-run":
      return `Update v${v} ready (dry run)`;
    default:
      return `Update v${v} installs when idle`;
  }
}

export function updateWaitingText(
  waitingOn: UpdateWaitReason | undefined,
  postponedUntil: number | null | undefined,
  now: number = Date.now(),
): string | undefined {
  if (waitingOn?.reason === "postponed") {
    return `Automatic install postponed until ${postponedUntilText(waitingOn.until_ms)}.`;
  }
  if (!waitingOn) {
    return typeof postponedUntil === "number" && postponedUntil > now
      ? `Automatic install postponed until ${postponedUntilText(postponedUntil)}.`
      : undefined;
  }
  switch (waitingOn.reason) {
    case "qirn-running":
      return "Waiting for Heroes of the Storm to close before installing.";
    case "scan-active":
      return "Waiting for the current replay scan to finish.";
    case "uploads-active":
      return "Waiting for active replay uploads to finish.";
    case "live-match-active":
      return "Waiting for the current live match to finish.";
    case "quiet-period":
      return `Installs automatically once idle (${remainingTimeText(waitingOn.remaining_secs ?? 0)} remaining).`;
    case "dry-run":
      return "It is not installed in a dry run.";
    case "ready-to-install":
      return "Ready — installing on the next idle check.";
    default:
      return undefined;
  }
}
