import { Check, Link } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { copyToClipboard } from "./clipboard";

const RESET_MS = 2000;

export interface CopyLinkButtonProps {
  url: string;
  contextLabel: string;
  onCopied?: (copied: boolean) => void;
}

export function CopyLinkButton({ url, contextLabel, onCopied }: CopyLinkButtonProps) {
  const [copyState, setCopyState] = useState<"idle" | "copied" | "failed">("idle");
  const [flip, setFlip] = useState(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const onClick = async () => {
    const copied = await copyToClipboard(url);
    if (timer.current !== null) clearTimeout(timer.current);
    setFlip((f) => 1 - f);
    setCopyState(copied ? "copied" : "failed");
    onCopied?.(copied);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopyState("idle");
    }, RESET_MS);
  };

  const bubble = copyState === "copied" ? (flip === 1 ? "Copied!" : "Copied! ") : copyState === "failed" ? "Failed to copy" : "";
  const tone =
    copyState === "copied"
      ? "border-success/50 bg-success/15 text-success"
      : copyState === "failed"
        ? "border-error/50 bg-error/15 text-error"
        : "border-border bg-bg-secondary text-text-secondary hover:text-text-primary hover:border-border-hover";

  return (
    <span className="relative inline-flex items-center">
      <span
        role="status"
        data-testid="copy-status"
        className={`pointer-events-none absolute inset-0 z-10 flex items-center justify-center rounded-md border bg-bg-primary/95 text-[10px] font-bold whitespace-pre transition-opacity duration-150 ${
          copyState === "idle"
            ? "border-transparent opacity-0"
            : copyState === "copied"
              ? "border-success text-success opacity-100"
              : "border-error text-error opacity-100"
        }`}
      >
        {bubble}
      </span>
      <button
        type="button"
        aria-label={`Copy Link — ${contextLabel}`}
        className={`inline-flex min-h-6 min-w-6 items-center gap-1 rounded-md border px-2 py-0.5 text-[11px] font-medium whitespace-nowrap transition-colors duration-150 ${tone}`}
        onClick={() => void onClick()}
      >
        {copyState === "copied" ? <Check size={12} /> : <Link size={12} />}
        Copy Link
      </button>
    </span>
  );
}
