import { CloudUpload } from "lucide-react";

/** Covers the window while files are dragged over it. */
export function DropOverlay() {
  return (
    <div
      aria-hidden="true"
      data-testid="drop-overlay"
      className="pointer-events-none fixed inset-0 z-50 flex flex-col items-center justify-center gap-4 border-4 border-dashed border-accent bg-accent/20 backdrop-blur-[4px]"
    >
      <CloudUpload size={64} className="animate-bounce text-accent-hover" />
      <div className="text-2xl font-bold text-white">Drop .StormReplay files or folders to upload</div>
    </div>
  );
}
