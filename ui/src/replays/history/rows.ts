// Which rows the history table shows: in-flight uploads and transient failures from the store
// beside the page of ledger entries from the backend.
import type { ActiveUpload } from "../../store/reducer";
import type { HistoryQuery, UploadResult, UploadStats } from "../../types";

export const HISTORY_PAGE_SIZE = 20;

export type HistoryTabId = "all" | "processing" | "success" | "duplicate" | "skipped" | "failed";

export interface HistoryTab {
  id: HistoryTabId;
  label: string;
  count: number;
}

export type HistoryRow =
  | { kind: "active"; id: string; file_name: string; activeItem: ActiveUpload }
  | { kind: "transient"; id: string; item: UploadResult }
  | { kind: "server"; id: string; item: UploadResult };

export type EmptyKind = "loading" | "no-folder" | "filtered" | "empty";

/** The tab sent to the backend: "processing" shows only in-flight rows and asks for "all". */
export function backendTab(tab: HistoryTabId): HistoryQuery["tab"] {
  return tab === "processing" ? "all" : tab;
}

export function historyTabs(stats: UploadStats, activeCount: number, transientCount: number): HistoryTab[] {
  return [
    { id: "all", label: "All", count: stats.total + activeCount + transientCount },
    { id: "processing", label: "Processing", count: activeCount },
    { id: "success", label: "Success", count: stats.successful },
    { id: "duplicate", label: "Duplicate", count: stats.duplicates },
    { id: "skipped", label: "Skipped", count: stats.skipped },
    { id: "failed", label: "Failed", count: stats.failed + transientCount },
  ];
}

/** The search as the backend gets it: trimmed, null when nothing is left. */
export function searchQuery(search: string): string | null {
  const trimmed = search.trim();
  return trimmed === "" ? null : trimmed;
}

function matches(q: string, ...texts: Array<string | null | undefined>): boolean {
  return q === "" || texts.some((t) => typeof t === "string" && t.toLowerCase().includes(q));
}

export interface RowInputs {
  active: Map<string, ActiveUpload>;
  transientErrors: UploadResult[];
  items: UploadResult[];
  tab: HistoryTabId;
  page: number;
  search: string;
}

export function assembleRows({ active, transientErrors, items, tab, page, search }: RowInputs): HistoryRow[] {
  const q = search.trim().toLowerCase();
  const inFlight: HistoryRow[] = [];
  for (const entry of active.values()) {
    if (matches(q, entry.file_name)) inFlight.push({ kind: "active", id: entry.id, file_name: entry.file_name, activeItem: entry });
  }
  if (tab === "processing") return inFlight;

  const rows: HistoryRow[] = [];
  if (page === 1) {
    if (tab === "all") rows.push(...inFlight);
    if (tab === "all" || tab === "failed") {
      for (const item of transientErrors) {
        if (matches(q, item.file_name, item.map_name, item.player_hero)) rows.push({ kind: "transient", id: item.id, item });
      }
    }
  }
  for (const item of items) rows.push({ kind: "server", id: item.id, item });
  return rows;
}

export function emptyKind(loaded: boolean, search: string, tab: HistoryTabId, watcherStatus: string): EmptyKind {
  if (!loaded) return "loading";
  if (search.trim() !== "" || tab !== "all") return "filtered";
  if (watcherStatus === "error") return "no-folder";
  return "empty";
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil(total / HISTORY_PAGE_SIZE));
}
