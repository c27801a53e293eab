import { ExternalLink, FileText, Settings } from "lucide-react";
import { useLayoutEffect, useRef } from "react";
import { Link } from "react-router";
import { openQuietly } from "../../bridge/services";
import { CopyLinkButton } from "../../components/CopyLinkButton";
import { Spinner } from "../../components/Spinner";
import { formatGameLength, hasMatchPage, matchLabel, matchPageUrl } from "../../store/format";
import type { UploadResult } from "../../types";
import { OutcomeBadge } from "../OutcomeBadge";
import { formatHistoryTime } from "./formatHistoryTime";
import type { EmptyKind, HistoryRow } from "./rows";
import { StatusBadge } from "./StatusBadge";

/** `folderProblem`: what the watcher says of the replay folder, told here in the same words. */
export function HistoryEmptyState({ kind, folderProblem }: { kind: EmptyKind; folderProblem?: string | null }) {
  if (kind === "loading") {
    return (
      <div className="flex items-center justify-center gap-2 text-text-muted">
        <Spinner size={16} />
        Loading history…
      </div>
    );
  }
  if (kind === "no-folder") {
    return (
      <div className="flex flex-col items-center gap-1.5">
        <Settings size={24} className="text-text-muted" />
        <div className="font-semibold break-words text-text-primary" data-testid="no-replay-folder">
          {folderProblem || "No replay folder found"}
        </div>
        <div className="text-text-muted">
          Choose your Heroes of the Storm <span className="font-mono">Accounts</span> folder in{" "}
          <Link to="/settings" className="text-accent-hover underline">
            Settings
          </Link>
          , or drop .StormReplay files here.
        </div>
      </div>
    );
  }
  const [title, hint] =
    kind === "filtered"
      ? ["No replays match this filter", "Try another tab or search term."]
      : ["No replays yet", "Play a match, drop .StormReplay files here, or scan your replay folder."];
  return (
    <div className="flex flex-col items-center gap-1.5">
      <FileText size={24} className="text-text-muted" />
      <div className="font-semibold text-text-primary">{title}</div>
      <div className="text-text-muted">{hint}</div>
    </div>
  );
}

function MatchLinks({ item }: { item: UploadResult }) {
  const url = matchPageUrl(item.fingerprint ?? "");
  const label = matchLabel(item);
  return (
    <div className="mt-1 flex items-center justify-end gap-1.5">
      <button
        type="button"
        aria-label={`View Match — ${label}`}
        className="inline-flex items-center gap-1 rounded-md border border-accent/40 bg-accent/10 px-2 py-0.5 text-[11px] font-medium whitespace-nowrap text-accent-hover hover:bg-accent/20"
        onClick={() => openQuietly(url, "Failed to open match page:")}
      >
        View Match
        <ExternalLink size={11} />
      </button>
      <CopyLinkButton url={url} contextLabel={label} />
    </div>
  );
}

function ResultCells({ item, onShowError }: { item: UploadResult; onShowError: HistoryTableProps["onShowError"] }) {
  const when = formatHistoryTime(item.uploaded_at);
  const length = formatGameLength(item.game_length_secs);
  const tail = [item.game_result, length].filter((t): t is string => typeof t === "string" && t !== "");
  const hasDetails =
    typeof item.player_winner === "boolean" || !!item.player_hero || !!item.map_name || tail.length > 0;
  return (
    <>
      <td className="px-3 py-2 align-top" title={when.full}>
        <div className="text-text-secondary">{when.date}</div>
        {when.time !== "" && <div className="text-[11px] text-text-muted">{when.time}</div>}
      </td>
      <td className="min-w-0 px-3 py-2 align-top">
        {hasDetails && (
          <div className="mb-0.5 flex min-w-0 flex-wrap items-center gap-1.5">
            <OutcomeBadge winner={item.player_winner} />
            {item.player_hero && <span className="font-bold text-text-primary">{item.player_hero}</span>}
            {item.map_name && (
              <span className="rounded bg-accent/15 px-1.5 text-[10px] text-accent-hover">{item.map_name}</span>
            )}
            {tail.length > 0 && <span className="text-text-muted">{tail.join(" • ")}</span>}
          </div>
        )}
        <div
          className={`truncate ${hasDetails ? "text-[11px] text-text-muted" : "text-text-primary"}`}
          title={item.file_name}
        >
          {item.file_name}
        </div>
      </td>
      <td className="px-3 py-2 text-right align-top">
        <StatusBadge item={item} onShowError={onShowError} />
        {hasMatchPage(item) && <MatchLinks item={item} />}
      </td>
    </>
  );
}

export interface HistoryTableProps {
  id: string;
  captionId?: string;
  rows: HistoryRow[];
  emptyKind: EmptyKind;
  /** The watcher's error, shown by the "no-folder" empty state. */
  folderProblem?: string | null;
  onShowError: (item: UploadResult, message: string) => void;
  /** Names the list shown (tab, search, page): a new one starts at its first row. */
  listKey?: string;
}

export function HistoryTable({ id, captionId = "replay-history-caption", rows, emptyKind, folderProblem, onShowError, listKey }: HistoryTableProps) {
  const wideStatus = rows.some((r) => r.kind !== "active" && hasMatchPage(r.item));
  // The scroll position belongs to one list: another page, tab or search would otherwise open
  // wherever the last one was left, at its end after a scroll down to the pager.
  const region = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (region.current) region.current.scrollTop = 0;
  }, [listKey]);
  return (
    // The room under the last row is a toast's (toasts sit 4rem above the window's bottom): a
    // row a toast covers can always be scrolled clear of it.
    <div
      ref={region}
      className="min-h-0 flex-1 overflow-x-hidden overflow-y-auto pb-24"
      role="region"
      aria-labelledby={captionId}
      tabIndex={0}
    >
      <table id={id} role="tabpanel" className="w-full table-fixed border-collapse text-xs">
        <caption id={captionId} className="sr-only">
          Uploaded replay history
        </caption>
        <colgroup>
          <col style={{ width: 96 }} />
          <col />
          <col style={{ width: wideStatus ? 216 : 196 }} data-testid="status-column" />
        </colgroup>
        {/* Opaque, so a blur behind it would show nothing; it would only widen every repaint of
            the scrolling rows to a filtered copy of what lies under the head. */}
        <thead className="sticky top-0 z-10 bg-bg-secondary text-[10px] tracking-wider text-text-muted uppercase">
          <tr>
            <th scope="col" className="px-3 py-2 text-left font-semibold">
              Time
            </th>
            <th scope="col" className="px-3 py-2 text-left font-semibold">
              Replay
            </th>
            <th scope="col" className="px-3 py-2 text-right font-semibold">
              Status
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 && (
            <tr>
              <td colSpan={3} className="px-3 py-10 text-center">
                <HistoryEmptyState kind={emptyKind} folderProblem={folderProblem} />
              </td>
            </tr>
          )}
          {rows.map((row) =>
            row.kind === "active" ? (
              <tr
                key={`a-${row.id}`}
                data-testid="history-row-active"
                className="border-b border-border bg-accent/5 shadow-[inset_4px_0_0_var(--color-accent)]"
              >
                <td className="px-3 py-2 align-top">
                  <span className="flex items-center gap-1.5 text-accent-hover">
                    <Spinner size={12} />
                    Active
                  </span>
                </td>
                <td className="px-3 py-2 align-top">
                  <div className="truncate text-text-primary" title={row.file_name}>
                    {row.file_name}
                  </div>
                </td>
                <td className="px-3 py-2 text-right align-top text-text-muted">
                  {row.activeItem.stage === "uploading_tarvix" ? (
                    <span className="font-bold text-accent-hover">Uploading…</span>
                  ) : (
                    "Reading…"
                  )}
                </td>
              </tr>
            ) : (
              <tr
                key={`${row.kind === "transient" ? "t" : "s"}-${row.id}`}
                data-testid="history-row"
                className="border-b border-border hover:bg-bg-hover/50"
              >
                <ResultCells item={row.item} onShowError={onShowError} />
              </tr>
            ),
          )}
        </tbody>
      </table>
    </div>
  );
}
