import { CircleAlert, CircleCheck, Clock, Copy, SkipForward } from "lucide-react";
import { skipReasonLabel, skipReasonTooltip, uploadStatusText } from "../../bridge/statusText";
import type { UploadResult } from "../../types";

const PILL = "inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-[11px] font-semibold whitespace-nowrap";

export interface StatusBadgeProps {
  item: UploadResult;
  onShowError: (item: UploadResult, message: string) => void;
}

export function StatusBadge({ item, onShowError }: StatusBadgeProps) {
  const status = item.tarvix_status;
  switch (status?.type) {
    case "Queued":
    case "Success":
      return (
        <span className={`${PILL} border-success/40 bg-success/10 text-success`}>
          <CircleCheck size={12} />
          Success
        </span>
      );
    case "Duplicate":
    case "InFlight":
      return (
        <span className={`${PILL} border-warning/40 bg-warning/10 text-warning`}>
          <Copy size={12} />
          Duplicate
        </span>
      );
    case "Skipped": {
      const tooltip = skipReasonTooltip(status, item.game_result);
      return (
        <span className={`${PILL} cursor-help border-border bg-bg-secondary font-medium text-text-secondary`} title={tooltip}>
          <SkipForward size={12} />
          Skipped • {skipReasonLabel(status.message)}
          <span className="sr-only">: {tooltip}</span>
        </span>
      );
    }
    case "RateLimited": {
      const tooltip = uploadStatusText(status);
      return (
        <span className={`${PILL} cursor-help border-warning/40 bg-warning/10 text-warning`} title={tooltip}>
          <Clock size={12} />
          Rate Limited
          <span className="sr-only">: {tooltip}</span>
        </span>
      );
    }
    default:
      return (
        <button
          type="button"
          className={`${PILL} border-error/40 bg-error/10 text-error hover:bg-error/20`}
          aria-label={`Failed: show error details for ${item.file_name}`}
          onClick={() => onShowError(item, uploadStatusText(status))}
        >
          <CircleAlert size={12} />
          {status?.type === "Unreadable" ? "Unreadable" : "Failed"}
        </button>
      );
  }
}
