import { SITE_DOMAIN } from "../config";
import { updateWaitingText } from "../shell/updateText";
import type { UpdateStatus } from "../types";

/** The sentence of the updates block. A dry run (`dryRun`) never installs an update, so it promises none. */
export function updateStatusText(
  update: UpdateStatus,
  appVersion: string,
  postponedUntil: number | null | undefined,
  dryRun: boolean,
  now: number = Date.now(),
): string {
  const v = update.version ?? "";
  switch (update.status) {
    case "checking":
      return "Checking for updates…";
    case "up-to-date":
      return `You are running the latest version (v${update.current ?? appVersion}).`;
    case "available":
      return `Update v${v} is available to download.`;
    case "downloading":
      return `Downloading update v${v}…`;
    case "ready": {
      const waiting = updateWaitingText(dryRun ? { reason: "dry-run" } : update.waiting_on, postponedUntil, now);
      return waiting
        ? `Update v${v} is downloaded. ${waiting}`
        : `Update v${v} is downloaded and installs automatically when the uploader is idle.`;
    }
    case "installing":
      return `Installing v${v}… the uploader will restart.`;
    case "error":
      return `Update error: ${update.message ?? ""}`;
    default:
      return dryRun
        ? `v${appVersion}. Checks ${SITE_DOMAIN} for signed updates when asked; a dry run does not install them.`
        : `v${appVersion}. Checks ${SITE_DOMAIN} for signed updates every 30 minutes and installs them while idle.`;
  }
}
