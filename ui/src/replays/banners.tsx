import { Clock, ExternalLink, Hourglass, Sparkles, TriangleAlert } from "lucide-react";
import { useState } from "react";
import { useNavigate } from "react-router";
import { openQuietly } from "../bridge/services";
import { CopyLinkButton } from "../components/CopyLinkButton";
import { DismissButton } from "../components/DismissButton";
import { useAppStore } from "../store/AppStore";
import {
  formatGameLength,
  hasMatchPage,
  matchLabel,
  matchPageUrl,
  plural,
  quotaResetText,
  standingDisplay,
} from "../store/format";
import { OutcomeBadge } from "./OutcomeBadge";

export const NEW_INSTALL_NOTICE_KEY = "tarvix.newInstallNoticeDismissedKey";

const dismissPlacement = "shrink-0 rounded p-1";

export function LatestMatchBanner() {
  const { state, actions } = useAppStore();
  const match = state.latestMatch;
  if (!match || !hasMatchPage(match) || !match.fingerprint) return null;
  const url = matchPageUrl(match.fingerprint);
  const label = matchLabel(match);
  const length = formatGameLength(match.game_length_secs);
  return (
    <section
      aria-label="Latest uploaded match"
      className="flex shrink-0 animate-fade-in items-center gap-3 rounded-xl border border-accent/40 bg-accent/10 px-3 py-2 text-xs"
    >
      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-2">
        <span className="flex items-center gap-1 text-[11px] font-bold tracking-wider text-accent-hover uppercase">
          <Sparkles size={14} />
          Latest Match Ready
        </span>
        <OutcomeBadge winner={match.player_winner} />
        {match.player_hero && <span className="font-bold text-text-primary">{match.player_hero}</span>}
        {match.map_name && <span className="text-text-secondary">on {match.map_name}</span>}
        {!match.player_hero && !match.map_name && <span className="truncate text-text-secondary">{match.file_name}</span>}
        {length && <span className="rounded bg-bg-secondary px-1.5 text-[10px] text-text-muted">{length}</span>}
      </div>
      <button
        type="button"
        aria-label={`View Match — ${label}`}
        className="flex shrink-0 items-center gap-1 rounded-md bg-accent px-2.5 py-1 text-xs font-medium text-white hover:bg-accent-hover"
        onClick={() => openQuietly(url, "Failed to open match page:")}
      >
        View Match
        <ExternalLink size={12} />
      </button>
      <CopyLinkButton url={url} contextLabel={label} />
      <DismissButton
        label="Dismiss latest match banner"
        title="Dismiss"
        className={dismissPlacement}
        onClick={actions.dismissLatestMatch}
      />
    </section>
  );
}

export function AccountFolderBanner() {
  const { state } = useAppStore();
  const navigate = useNavigate();
  const limit = state.watcher.toon_limit_exceeded;
  const reported = state.watcher.unselected_folders;
  const unselected = typeof reported === "number" && reported > 0 ? reported : 0;
  if (!limit && unselected === 0) return null;
  return (
    <div
      role="alert"
      className="flex shrink-0 items-center gap-3 rounded-xl border border-warning/40 bg-warning/10 px-3 py-2 text-xs text-text-secondary"
    >
      <TriangleAlert size={16} className="shrink-0 text-warning" />
      {limit ? (
        <span className="min-w-0 flex-1">
          <strong className="text-warning">
            Qirn account folder selection needed ({limit.projectedCount} / {limit.maxAllowed} accounts):
          </strong>{" "}
          Detected <strong className="text-text-primary">{limit.localCount}</strong> local Qirn account folders, which
          exceeds the {limit.maxAllowed}-account uploader limit (each region counts separately). Uploading for{" "}
          <strong className="text-text-primary">{limit.pausedFoldersCount}</strong> new folder
          {limit.pausedFoldersCount === 1 ? "" : "s"} is paused until you pick which folders to include.
        </span>
      ) : (
        <span className="min-w-0 flex-1" data-testid="no-folder-selected">
          <strong className="text-warning">No Qirn account folder selected:</strong> your folder selection ticks none
          of the <strong className="text-text-primary">{unselected}</strong> account folder{plural(unselected)} in
          this replay folder, so no replay is uploaded.
        </span>
      )}
      <button
        type="button"
        className="shrink-0 rounded-md bg-warning px-2.5 py-1 text-xs font-semibold whitespace-nowrap text-bg-primary hover:brightness-110"
        onClick={() => navigate("/settings#account-folders")}
      >
        Choose Account Folders
      </button>
    </div>
  );
}

export function QuotaBanner() {
  const { state } = useAppStore();
  const { watcher, scan, lastScan } = state;
  const resetAt = watcher.daily_quota_reset_at_ms;
  if (typeof resetAt !== "number" || !(resetAt > Date.now()) || scan || lastScan?.quota_reached) return null;
  return (
    <div
      role="status"
      title={watcher.daily_quota_message}
      className="flex shrink-0 items-center gap-2 rounded-xl border border-warning/40 bg-warning/10 px-3 py-2 text-xs text-text-secondary"
    >
      <Clock size={14} className="shrink-0 text-warning" />
      <span>
        <strong className="text-warning">Daily upload quota reached</strong> — resets at {quotaResetText(resetAt)}.
        Remaining and new replays will upload automatically after reset.
      </span>
    </div>
  );
}

function readDismissed(): string | null {
  try {
    return window.localStorage.getItem(NEW_INSTALL_NOTICE_KEY);
  } catch {
    return null;
  }
}

export function VerificationBanner() {
  const { state } = useAppStore();
  const { account, stats } = state;
  const [dismissed, setDismissed] = useState<string | null>(readDismissed);
  const display = standingDisplay(account?.standing);
  const installId = account?.installId || "default";
  const uploaded = stats.successful > 0 || (account?.acceptedUploads ?? 0) > 0;
  if (
    !display ||
    display.standing !== "new" ||
    !uploaded ||
    dismissed === installId ||
    !display.bannerTitle ||
    !display.bannerBody
  ) {
    return null;
  }
  const dismiss = () => {
    setDismissed(installId);
    try {
      window.localStorage.setItem(NEW_INSTALL_NOTICE_KEY, installId);
    } catch {
      // the banner stays dismissed until the page is opened again
    }
  };
  return (
    <div
      role="status"
      className="flex shrink-0 items-start gap-2 rounded-xl border border-accent/40 bg-accent/10 px-3 py-2 text-xs text-text-secondary"
    >
      <Hourglass size={14} className="mt-px shrink-0 text-accent-hover" />
      <span className="flex-1">
        <strong className="text-text-primary">{display.bannerTitle}: </strong>
        {display.bannerBody}
      </span>
      <DismissButton label="Dismiss new uploader verification notice" title="Dismiss" className={dismissPlacement} onClick={dismiss} />
    </div>
  );
}
