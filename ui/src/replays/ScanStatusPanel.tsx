import { CircleCheck, Clock, RefreshCw } from "lucide-react";
import { DismissButton } from "../components/DismissButton";
import { Spinner } from "../components/Spinner";
import { useAppStore } from "../store/AppStore";
import { grouped, quotaResetText } from "../store/format";

const dismissPlacement = "ml-auto shrink-0 rounded p-0.5";

/** Progress of the running folder scan, or the summary of the last one worth showing. */
export function ScanStatusPanel() {
  const { state, actions } = useAppStore();
  const { scan, lastScan } = state;

  if (scan) {
    const scanning = scan.stage === "scanning";
    const count = scanning ? Math.max(scan.processed, scan.scanned) : scan.processed;
    const percent = scan.total > 0 ? Math.min(100, (count / scan.total) * 100) : 0;
    return (
      <div className="rounded-lg border border-accent/30 bg-accent/10 px-3 py-2 text-xs" data-testid="scan-panel">
        <div className="flex items-center gap-2">
          <Spinner icon={RefreshCw} size={14} className="shrink-0 text-accent-hover" />
          <span className="min-w-0 flex-1 truncate text-text-primary">
            {scanning ? "Scanning folder & checking replay cache…" : "Uploading new replays…"}
          </span>
          <span className="shrink-0 text-text-secondary tabular-nums">
            {grouped(count)} / {grouped(scan.total)} {scanning ? "scanned" : "processed"}
          </span>
          <button
            type="button"
            className="shrink-0 rounded-md border border-border px-2 py-0.5 text-[11px] text-text-secondary hover:bg-bg-hover"
            onClick={() => void actions.cancelScan()}
          >
            Cancel
          </button>
        </div>
        <div
          role="progressbar"
          aria-label="Scan progress"
          aria-valuemin={0}
          aria-valuemax={scan.total}
          aria-valuenow={count}
          className="mt-2 h-1.5 overflow-hidden rounded-full bg-bg-secondary"
        >
          <div className="h-full rounded-full bg-accent transition-[width] duration-300" style={{ width: `${percent}%` }} />
        </div>
        <div className="mt-1.5 flex gap-3 text-[11px] text-text-secondary tabular-nums">
          <span>Uploaded {scan.uploaded}</span>
          <span>Duplicates {scan.duplicates}</span>
          <span>Skipped {scan.skipped}</span>
          {scan.errors > 0 && <span className="text-error">Failed {scan.errors}</span>}
        </div>
      </div>
    );
  }

  if (lastScan?.quota_reached) {
    return (
      <div
        role="status"
        title={lastScan.quota_message}
        className="flex items-center gap-2 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-xs text-text-primary"
      >
        <Clock size={14} className="shrink-0 text-warning" />
        <span>
          <strong className="text-warning">Daily upload quota reached:</strong> {grouped(lastScan.uploaded)} uploaded
          {lastScan.quota_deferred > 0 && `, ${grouped(lastScan.quota_deferred)} deferred for later`}
          {lastScan.duplicates > 0 && `, ${grouped(lastScan.duplicates)} duplicates`}
          {lastScan.skipped > 0 && `, ${grouped(lastScan.skipped)} skipped`}
          {lastScan.errors > 0 && <span className="text-error">, {grouped(lastScan.errors)} failed</span>}
          . Resets at {quotaResetText(lastScan.quota_reset_at_ms)} — remaining replays will upload automatically.
        </span>
        <DismissButton label="Dismiss daily quota notice" className={dismissPlacement} onClick={actions.dismissLastScan} />
      </div>
    );
  }

  if (lastScan) {
    return (
      <div
        role="status"
        className="flex items-center gap-2 rounded-lg border border-success/40 bg-success/10 px-3 py-2 text-xs text-text-primary"
      >
        <CircleCheck size={14} className="shrink-0 text-success" />
        <span>
          Scan complete: {lastScan.uploaded} uploaded, {lastScan.duplicates} duplicates, {lastScan.skipped} skipped
          {lastScan.errors > 0 && <span className="text-error">, {lastScan.errors} failed</span>} ({lastScan.total} files)
        </span>
        <DismissButton label="Dismiss scan summary" className={dismissPlacement} onClick={actions.dismissLastScan} />
      </div>
    );
  }
  return null;
}
