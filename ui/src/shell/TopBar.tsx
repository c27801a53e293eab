import { ExternalLink, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { openUrl } from "../bridge/services";
import { watcherDotClass, watcherView } from "../bridge/statusText";
import { SITE_HOST } from "../config";
import { useAppStore } from "../store/AppStore";
import { useLivePulse } from "./livePulse";
import { failureText, grouped, quotaResetTime } from "../store/format";
import { updateChipText, updateWaitingText } from "./updateText";

const HIGHLIGHT_MS = 2000;

/** True for 2000 ms after the count rises above the last value seen. */
function useRiseHighlight(count: number): boolean {
  const [highlighted, setHighlighted] = useState(false);
  const lastSeen = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (count > lastSeen.current) {
      setHighlighted(true);
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        timer.current = null;
        setHighlighted(false);
      }, HIGHLIGHT_MS);
    }
    lastSeen.current = count;
  }, [count]);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  return highlighted;
}

function UpdateIndicator() {
  const { state, actions } = useAppStore();
  const { update, updatePostponedUntil } = state;
  const now = Date.now();
  const postponed =
    (updatePostponedUntil != null && updatePostponedUntil > now) ||
    (update.status === "ready" && update.waiting_on?.reason === "postponed");
  const chip = "rounded-full border px-2.5 py-0.5 text-xs whitespace-nowrap";

  if (update.status === "available") {
    return (
      <button
        type="button"
        className="flex items-center gap-1.5 rounded-full bg-accent px-2.5 py-0.5 text-xs font-medium whitespace-nowrap text-white hover:bg-accent-hover"
        title={`Download Tarvix Replay Uploader v${update.version ?? ""}`}
        onClick={() =>
          openUrl(update.url ?? "").catch((e) => actions.toast("error", failureText("Could not open update page: ", e)))
        }
      >
        Update v{update.version} available
        <ExternalLink size={12} />
      </button>
    );
  }
  if (update.status === "downloading") {
    return <span className={`${chip} border-accent/40 bg-accent/15 text-accent-hover`}>Downloading update v{update.version}…</span>;
  }
  if (update.status === "installing") {
    return <span className={`${chip} border-accent/40 bg-accent/15 text-accent-hover`}>Installing v{update.version}…</span>;
  }
  if (update.status !== "ready") return null;
  return (
    <>
      <span
        className={`${chip} border-accent/40 bg-accent/15 text-accent-hover`}
        title={updateWaitingText(update.waiting_on, updatePostponedUntil, now)}
        data-testid="update-chip"
      >
        {updateChipText(update.version, update.waiting_on, postponed)}
      </span>
      {/* A dry run never installs, so there is nothing to put off. */}
      {!postponed && update.waiting_on?.reason !== "dry-run" && (
        <button
          type="button"
          className="rounded-md border border-border bg-bg-card px-2 py-0.5 text-[11px] whitespace-nowrap text-text-secondary hover:bg-bg-hover hover:text-text-primary"
          title="Postpone automatic idle update installation for 24 hours"
          onClick={() => void actions.postponeUpdate(24)}
        >
          Postpone 24 h
        </button>
      )}
    </>
  );
}

export function TopBar() {
  const { state } = useAppStore();
  const { watcher, stats } = state;
  const navigate = useNavigate();
  const highlighted = useRiseHighlight(stats.today);
  const limit = watcher.toon_limit_exceeded;
  const quotaAt = watcher.daily_quota_reset_at_ms;
  const quotaInForce = typeof quotaAt === "number" && quotaAt > Date.now();

  const view = watcherView(watcher);
  const pulsing = useLivePulse().watcher;

  return (
    <header className="flex h-10 shrink-0 items-center gap-3 border-b border-border bg-bg-secondary px-4" data-testid="top-bar">
      <div
        className="flex min-w-0 shrink items-center gap-2 text-xs text-text-secondary"
        title={watcher.directory ?? undefined}
        data-testid="watcher-pill"
        data-tone={view.tone}
      >
        <span className={`h-2 w-2 shrink-0 rounded-full ${watcherDotClass(view.tone, pulsing)}`} />
        <span className="truncate">{view.topBar}</span>
      </div>
      <div className="ml-auto flex shrink-0 items-center gap-3">
        {limit && (
          <button
            type="button"
            className="flex items-center gap-1.5 rounded-full border border-warning/40 bg-warning/15 px-2.5 py-0.5 text-xs font-medium whitespace-nowrap text-warning hover:bg-warning/25"
            title={`Detected ${limit.localCount} local Qirn account folders (limit ${limit.maxAllowed}). Click to choose which folders to upload.`}
            onClick={() => navigate("/settings#account-folders")}
          >
            <TriangleAlert size={12} />
            {/* In a narrow window the count alone stands beside the icon; the words stay for
                assistive technology and in the tooltip. */}
            <span className="max-[959px]:sr-only">Choose account folders </span>({limit.projectedCount}/{limit.maxAllowed})
          </button>
        )}
        {quotaInForce && (
          <span
            className="rounded-full border border-warning/40 bg-warning/15 px-2.5 py-0.5 text-xs whitespace-nowrap text-warning"
            title={
              watcher.daily_quota_message
                ? `${watcher.daily_quota_message}. Remaining replays will resume automatically after UTC midnight.`
                : "Daily upload quota reached. Remaining replays will resume automatically after UTC midnight."
            }
          >
            Daily quota • resets {quotaResetTime(quotaAt)}
          </span>
        )}
        {watcher.dry_run && (
          <span
            className="rounded-full border border-warning/40 bg-warning/15 px-2.5 py-0.5 text-xs whitespace-nowrap text-warning"
            title={`Dry-run mode active: replays are validated against the local mock server and stored in a temporary in-memory ledger without uploading to ${SITE_HOST}.`}
          >
            Dry Run • Mock Server
          </span>
        )}
        <UpdateIndicator />
        <div
          data-testid="daily-counter"
          data-highlighted={highlighted ? "true" : "false"}
          className={`flex items-center gap-1.5 rounded-full border px-2.5 py-0.5 text-xs whitespace-nowrap transition-all duration-150 ${
            highlighted
              ? "border-accent bg-accent/20 text-white shadow-[0_0_10px_var(--color-accent-glow)]"
              : "border-border bg-bg-card text-text-secondary"
          }`}
        >
          Uploaded today:
          <span className={`font-semibold tabular-nums ${highlighted ? "text-accent-hover" : "text-white"}`}>
            {grouped(stats.today)}
          </span>
        </div>
      </div>
    </header>
  );
}
