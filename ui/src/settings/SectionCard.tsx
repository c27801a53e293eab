import type { LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

/** A settings card: an 18 px icon beside a level-two heading, then the content. */
export function SectionCard({
  icon: Icon,
  title,
  action,
  children,
}: {
  icon: LucideIcon;
  title: string;
  action?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section className="glass-card rounded-xl p-4" aria-label={title}>
      <div className="mb-3 flex items-center gap-2">
        <Icon size={18} className="text-accent-hover" />
        <h2 className="text-base font-semibold text-text-primary">{title}</h2>
        {action && <div className="ml-auto">{action}</div>}
      </div>
      {children}
    </section>
  );
}
