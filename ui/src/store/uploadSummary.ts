// The toast that tells the outcome of a manual upload (files picked, dropped or given).
import type { UploadPathsResult } from "../types";
import { grouped, quotaResetText } from "./format";
import type { ToastKind } from "./reducer";

export interface ToastText {
  kind: ToastKind;
  text: string;
}

export function uploadSummaryToast(r: UploadPathsResult): ToastText | null {
  if (r.quota_reached) {
    const uploadedPart = r.uploaded > 0 ? `${grouped(r.uploaded)} uploaded, ` : "";
    const deferredPart =
      r.quota_deferred > 0 ? `${grouped(r.quota_deferred)} deferred for later` : "remaining replays deferred";
    return {
      kind: "info",
      text: `Daily upload quota reached (${uploadedPart}${deferredPart}). Resets at ${quotaResetText(r.quota_reset_at_ms)}.`,
    };
  }
  if (r.total === 1) {
    if (r.uploaded === 1) return { kind: "success", text: "Replay uploaded to Tarvix." };
    if (r.duplicates === 1) return { kind: "info", text: "Replay is already on Tarvix (duplicate)." };
    if (r.skipped === 1) return { kind: "info", text: "Replay skipped (unsupported mode or patch)." };
    if (r.errors === 1) return { kind: "error", text: "Replay failed to upload." };
    return null;
  }
  if (r.total > 1) {
    const parts: string[] = [];
    if (r.uploaded > 0) parts.push(`${r.uploaded} uploaded`);
    if (r.duplicates > 0) parts.push(`${r.duplicates} ${r.duplicates === 1 ? "duplicate" : "duplicates"}`);
    if (r.skipped > 0) parts.push(`${r.skipped} skipped`);
    if (r.errors > 0) parts.push(`${r.errors} failed`);
    const kind: ToastKind = r.errors > 0 ? "error" : r.uploaded > 0 ? "success" : "info";
    return { kind, text: `Processed ${r.total} replays (${parts.join(", ")}).` };
  }
  return null;
}
