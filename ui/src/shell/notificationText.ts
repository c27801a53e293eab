// What the desktop notifications for uploads and finished scans say.
import type { NotificationRecord } from "../bridge/services";
import { grouped, plural, quotaResetText } from "../store/format";
import type { ScanCompletePayload, UploadResult } from "../types";

/** The notification for a batch of single uploads that succeeded within one batching window. */
export function uploadNotification(batch: UploadResult[]): NotificationRecord | null {
  if (batch.length === 0) return null;
  if (batch.length > 1) return { title: "Replays Uploaded", body: `Successfully uploaded ${batch.length} replays.` };
  const [r] = batch;
  const details = [r.map_name, r.game_result].filter((t): t is string => typeof t === "string" && t !== "").join(" • ");
  return {
    title: "Replay Uploaded",
    body: details ? `${details} (${r.file_name})` : `Successfully uploaded: ${r.file_name}`,
  };
}

/** The notification for a finished scan; null when there is nothing to announce. */
export function scanNotification(s: ScanCompletePayload): NotificationRecord | null {
  if (s.quota_reached) {
    const reset = quotaResetText(s.quota_reset_at_ms);
    const body =
      s.uploaded > 0
        ? `Uploaded ${grouped(s.uploaded)} replay${plural(s.uploaded)}; ${grouped(s.quota_deferred)} remaining will upload automatically after ${reset}.`
        : `${grouped(s.quota_deferred)} replay${plural(s.quota_deferred)} deferred until ${reset}.`;
    return { title: "Daily Upload Quota Reached", body };
  }
  if (s.uploaded <= 0) return null;
  const s1 = s.uploaded > 1 ? "s" : "";
  const duplicates = s.duplicates > 0 ? ` (${s.duplicates} duplicate${s.duplicates > 1 ? "s" : ""} skipped)` : "";
  return { title: "Scan Complete", body: `Successfully uploaded ${s.uploaded} replay${s1}${duplicates}.` };
}
