import { useRef, type KeyboardEvent } from "react";
import { grouped } from "../../store/format";
import type { HistoryTab, HistoryTabId } from "./rows";

export interface HistoryTabsProps {
  tabs: HistoryTab[];
  active: HistoryTabId;
  onChange: (id: HistoryTabId) => void;
  controls: string;
}

export function HistoryTabs({ tabs, active, onChange, controls }: HistoryTabsProps) {
  const buttons = useRef<Array<HTMLButtonElement | null>>([]);

  const select = (index: number) => {
    const tab = tabs[index];
    onChange(tab.id);
    buttons.current[index]?.focus();
  };

  const onKeyDown = (e: KeyboardEvent, index: number) => {
    const last = tabs.length - 1;
    let next: number;
    if (e.key === "ArrowRight") next = index === last ? 0 : index + 1;
    else if (e.key === "ArrowLeft") next = index === 0 ? last : index - 1;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = last;
    else return;
    e.preventDefault();
    select(next);
  };

  return (
    // Tabs that outgrow the row (five- and six-digit counts in a narrow window) move to a second
    // line, each whole, rather than hide behind a sideways scrollbar.
    <div role="tablist" aria-label="Filter replays" className="flex flex-wrap gap-1">
      {tabs.map((tab, index) => {
        const selected = tab.id === active;
        return (
          <button
            key={tab.id}
            ref={(el) => {
              buttons.current[index] = el;
            }}
            type="button"
            role="tab"
            id={`history-tab-${tab.id}`}
            data-testid={`history-tab-${tab.id}`}
            aria-selected={selected}
            aria-controls={controls}
            tabIndex={selected ? 0 : -1}
            onClick={() => onChange(tab.id)}
            onKeyDown={(e) => onKeyDown(e, index)}
            className={`flex shrink-0 items-center gap-1.5 rounded-md px-2 py-1 text-xs font-medium whitespace-nowrap transition-colors duration-150 ${
              selected ? "bg-accent text-white shadow-sm" : "text-text-muted hover:bg-bg-hover hover:text-text-primary"
            }`}
          >
            {tab.label}
            <span
              className={`rounded-full px-1.5 text-[10px] tabular-nums ${selected ? "bg-white/20" : "bg-bg-secondary"}`}
            >
              {grouped(tab.count)}
            </span>
          </button>
        );
      })}
    </div>
  );
}
