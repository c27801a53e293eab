// Shell answers and event payloads that tests build by changing a few fields of a plain value.
import type { ScanCompletePayload, UploadResult } from "../types";

/** A scan or upload summary in which every count is zero. */
export function scanSummary(change: Partial<ScanCompletePayload> = {}): ScanCompletePayload {
  return {
    processed: 0,
    total: 0,
    duplicates: 0,
    skipped: 0,
    uploaded: 0,
    errors: 0,
    quota_reached: false,
    quota_deferred: 0,
    ...change,
  };
}

/** A replay "match.StormReplay" (id "1") uploaded successfully. */
export function uploadResult(change: Partial<UploadResult> = {}): UploadResult {
  return {
    id: "1",
    file_name: "match.StormReplay",
    tarvix_status: { type: "Success" },
    uploaded_at: "2024-05-01T10:00:00Z",
    ...change,
  };
}

/** A successfully uploaded replay whose file is named after its id. */
export function replayFile(id: string, change: Partial<UploadResult> = {}): UploadResult {
  return uploadResult({ id, file_name: `${id}.StormReplay`, ...change });
}
