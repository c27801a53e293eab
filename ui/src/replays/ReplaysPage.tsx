import { CircleAlert, CircleCheck, Clock, CloudUpload, Copy, FolderSearch, RotateCcw, Search, SkipForward, TriangleAlert } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { watcherDotClass, watcherState, watcherView } from "../bridge/statusText";
import { ModalDialog } from "../components/ModalDialog";
import { useLivePulse } from "../shell/livePulse";
import { useAppStore } from "../store/AppStore";
import type { UploadResult } from "../types";
import { AccountFolderBanner, LatestMatchBanner, QuotaBanner, VerificationBanner } from "./banners";
import { HistoryPager } from "./history/HistoryPager";
import { HistoryTable } from "./history/HistoryTable";
import { HistoryTabs } from "./history/HistoryTabs";
import { assembleRows, backendTab, emptyKind, HISTORY_PAGE_SIZE, historyTabs, type HistoryTabId } from "./history/rows";
import { useUploadHistory } from "./history/useUploadHistory";
import { ScanStatusPanel } from "./ScanStatusPanel";
import { StatCard } from "./StatCard";

const HISTORY_TABLE_ID = "replay-history-table";

function Header() {
  const { state } = useAppStore();
  const { watcher } = state;
  const view = watcherView(watcher);
  const pulsing = useLivePulse().watcher;
  return (
    <div className="flex shrink-0 items-center gap-4">
      <div className="min-w-0 flex-1">
        <h1 className="text-xl font-bold text-text-primary">Replay Queue</h1>
        <p className="truncate text-xs text-text-muted">Monitor automatic uploads and manage your replay history</p>
      </div>
      <div
        className="flex max-w-80 items-center gap-2 rounded-full bg-bg-card px-3 py-1 text-xs text-text-secondary"
        title={watcher.error ?? watcher.directory ?? undefined}
        data-testid="replays-watcher-pill"
        data-tone={view.tone}
      >
        <span className={`h-2 w-2 shrink-0 rounded-full ${watcherDotClass(view.tone, pulsing)}`} />
        <span className="truncate">{view.pill}</span>
      </div>
    </div>
  );
}

function ErrorDialog({ item, message, onClose }: { item: UploadResult; message: string; onClose: () => void }) {
  return (
    <ModalDialog
      title="Upload error details"
      onClose={onClose}
      icon={
        <span className="flex h-9 w-9 items-center justify-center rounded-lg bg-error/15 text-error">
          <TriangleAlert size={18} />
        </span>
      }
      footer={
        <button
          type="button"
          className="rounded-md bg-accent px-4 py-1.5 text-xs font-medium text-white hover:bg-accent-hover"
          onClick={onClose}
        >
          Close
        </button>
      }
    >
      <dl className="space-y-2 text-xs">
        <div className="flex gap-4">
          <dt className="text-text-muted">File</dt>
          <dd className="flex-1 text-right font-bold break-all text-text-primary">{item.file_name}</dd>
        </div>
        {item.game_result && (
          <div className="flex gap-4">
            <dt className="text-text-muted">Game</dt>
            <dd className="flex-1 text-right text-text-primary">{item.game_result}</dd>
          </div>
        )}
      </dl>
      <div className="mt-4 mb-1 text-[10px] font-semibold tracking-wider text-text-muted uppercase">Error</div>
      <div
        className="max-h-48 overflow-y-auto rounded-md bg-bg-secondary p-3 font-mono text-xs break-all text-error"
        data-testid="error-message"
      >
        {message}
      </div>
    </ModalDialog>
  );
}

export function ReplaysPage() {
  const { state, actions } = useAppStore();
  const { stats, watcher, transientErrors, scan, active, historyVersion } = state;

  const [tab, setTab] = useState<HistoryTabId>("all");
  const [search, setSearch] = useState("");
  const [page, setPage] = useState(1);
  const [errorSubject, setErrorSubject] = useState<{ item: UploadResult; message: string } | null>(null);

  const history = useUploadHistory(backendTab(tab), search, page, historyVersion);
  const { deferredSearch } = history;
  useEffect(() => setPage(1), [tab, deferredSearch]);

  const failedCount = stats.failed + transientErrors.length;
  const scanning = scan !== null;
  const watcherStatus = watcherState(watcher);
  const scanAllowed = !scanning && watcherStatus !== "error";

  const rows = useMemo(
    () => assembleRows({ active, transientErrors, items: history.data.items, tab, page, search: deferredSearch }),
    [active, transientErrors, history.data.items, tab, page, deferredSearch],
  );
  const tabs = historyTabs(stats, active.size, transientErrors.length);

  return (
    <div className="flex h-full animate-fade-in flex-col gap-2.5 p-3.5">
      <Header />

      <div className="grid shrink-0 grid-cols-5 gap-2.5 [@media(max-height:640px)]:hidden">
        <StatCard label="Total" value={stats.total} icon={Clock} tone={{ chip: "bg-accent/10 text-accent", value: "text-text-primary" }} />
        <StatCard label="Successful" value={stats.successful} icon={CircleCheck} tone={{ chip: "bg-success/10 text-success", value: "text-success" }} />
        <StatCard label="Duplicates" value={stats.duplicates} icon={Copy} tone={{ chip: "bg-warning/10 text-warning", value: "text-warning" }} />
        <StatCard label="Skipped" value={stats.skipped} icon={SkipForward} tone={{ chip: "bg-bg-secondary text-text-secondary", value: "text-text-secondary" }} />
        <StatCard label="Failed" value={failedCount} icon={CircleAlert} tone={{ chip: "bg-error/10 text-error", value: "text-error" }} />
      </div>

      <LatestMatchBanner />
      <AccountFolderBanner />
      <QuotaBanner />
      <VerificationBanner />

      <div className="glass-card flex shrink-0 flex-col gap-2.5 rounded-xl p-3">
        <div className="flex flex-wrap items-center gap-2">
          <button
            type="button"
            disabled={!scanAllowed}
            title={watcherStatus === "error" ? "Set a valid replay folder in Settings first" : undefined}
            className="flex items-center gap-1.5 rounded-md bg-accent px-3 py-1.5 text-xs font-medium whitespace-nowrap text-white hover:bg-accent-hover disabled:opacity-50 disabled:hover:bg-accent"
            onClick={() => void actions.startScan(watcher.directory ?? null)}
          >
            <FolderSearch size={14} />
            {scanning ? "Scanning…" : "Scan Folder"}
          </button>
          <button
            type="button"
            className="flex items-center gap-1.5 rounded-md border border-border bg-bg-card px-3 py-1.5 text-xs font-medium whitespace-nowrap text-text-primary hover:bg-bg-hover"
            onClick={() => void actions.pickAndUpload()}
          >
            <CloudUpload size={14} className="text-accent-hover" />
            Upload Files
          </button>
          {failedCount > 0 && (
            <button
              type="button"
              disabled={scanning}
              className="flex items-center gap-1.5 rounded-md border border-border bg-bg-card px-3 py-1.5 text-xs font-medium whitespace-nowrap text-text-primary hover:bg-bg-hover disabled:opacity-50"
              onClick={() => void actions.retryFailed()}
            >
              <RotateCcw size={14} className="text-error" />
              Retry Failed ({failedCount})
            </button>
          )}
          <div className="relative ml-auto w-60 shrink-0">
            <label htmlFor="replay-search" className="sr-only">
              Search replays by hero, map, or file name
            </label>
            <Search size={14} className="pointer-events-none absolute top-1/2 left-2.5 -translate-y-1/2 text-text-muted" />
            <input
              id="replay-search"
              type="search"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              placeholder="Search by hero, map, or file…"
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              className="w-full rounded-md border border-border bg-bg-secondary py-1.5 pr-2 pl-8 text-xs text-text-primary placeholder:text-text-muted"
            />
          </div>
        </div>
        <ScanStatusPanel />
        <div className="border-t border-border pt-2.5">
          <HistoryTabs tabs={tabs} active={tab} onChange={setTab} controls={HISTORY_TABLE_ID} />
        </div>
      </div>

      <div className="glass-card flex min-h-0 flex-1 flex-col overflow-hidden rounded-xl">
        {history.error !== null && (
          <div role="alert" className="shrink-0 bg-error/10 px-3 py-2 text-xs text-error">
            Could not load history: {history.error}
          </div>
        )}
        <HistoryTable
          id={HISTORY_TABLE_ID}
          rows={rows}
          emptyKind={emptyKind(history.loaded, deferredSearch, tab, watcherStatus)}
          folderProblem={watcher.error}
          onShowError={(item, message) => setErrorSubject({ item, message })}
          listKey={JSON.stringify([tab, deferredSearch, page, history.shownQuery])}
        />
        {tab !== "processing" && (
          <HistoryPager page={page} pageSize={HISTORY_PAGE_SIZE} total={history.data.total} onChange={setPage} />
        )}
      </div>

      {errorSubject && (
        <ErrorDialog item={errorSubject.item} message={errorSubject.message} onClose={() => setErrorSubject(null)} />
      )}
    </div>
  );
}
