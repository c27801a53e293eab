import { grouped } from "../../store/format";
import { pageCount } from "./rows";

export interface HistoryPagerProps {
  page: number;
  pageSize: number;
  total: number;
  onChange: (page: number) => void;
}

export function HistoryPager({ page, pageSize, total, onChange }: HistoryPagerProps) {
  const pages = pageCount(total);
  if (pages <= 1) return null;
  const first = (page - 1) * pageSize + 1;
  const last = Math.min(page * pageSize, total);
  const button =
    "rounded-md border border-border bg-bg-card px-2.5 py-1 text-xs text-text-secondary hover:bg-bg-hover disabled:opacity-40 disabled:hover:bg-bg-card";
  return (
    <nav aria-label="History pages" className="flex shrink-0 items-center justify-between border-t border-border px-3 py-2 text-xs">
      <span className="text-text-muted tabular-nums">
        {grouped(first)}–{grouped(last)} of {grouped(total)}
      </span>
      <div className="flex items-center gap-2">
        <button type="button" className={button} disabled={page <= 1} onClick={() => onChange(page - 1)}>
          Previous
        </button>
        <span aria-current="page" className="font-bold text-text-primary tabular-nums">
          {page} / {pages}
        </span>
        <button type="button" className={button} disabled={page >= pages} onClick={() => onChange(page + 1)}>
          Next
        </button>
      </div>
    </nav>
  );
}
