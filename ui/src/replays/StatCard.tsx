import type { LucideIcon } from "lucide-react";
import { grouped } from "../store/format";

export interface StatTone {
  chip: string;
  value: string;
}

export function StatCard({ label, value, icon: Icon, tone }: { label: string; value: number; icon: LucideIcon; tone: StatTone }) {
  return (
    <div className="glass-card flex min-w-0 items-center gap-3 rounded-xl px-3 py-2.5" data-testid={`stat-${label.toLowerCase()}`}>
      <div className={`hidden h-9 w-9 shrink-0 items-center justify-center rounded-lg min-[1100px]:flex ${tone.chip}`}>
        <Icon size={18} />
      </div>
      <div className="min-w-0">
        <div className="truncate text-[10px] font-bold tracking-wider text-text-muted uppercase">{label}</div>
        <div className={`text-xl font-bold tabular-nums ${tone.value}`}>{grouped(value)}</div>
      </div>
    </div>
  );
}
