import { X } from "lucide-react";

export interface DismissButtonProps {
  /** The accessible name, saying what is dismissed. */
  label: string;
  onClick: () => void;
  /** Placement, shape and padding; the colours are the same on every such button. */
  className: string;
  title?: string;
  iconSize?: number;
}

/** The "X" button that closes a notice, banner or dialog. */
export function DismissButton({ label, onClick, className, title, iconSize = 14 }: DismissButtonProps) {
  return (
    <button
      type="button"
      aria-label={label}
      title={title}
      className={`${className} text-text-muted hover:bg-bg-hover hover:text-text-primary`}
      onClick={onClick}
    >
      <X size={iconSize} />
    </button>
  );
}
