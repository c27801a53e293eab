/** "Victory" or "Defeat" for the uploader's side of a match; nothing while the outcome is unknown. */
export function OutcomeBadge({ winner }: { winner: boolean | null | undefined }) {
  if (winner === true) {
    return <span className="rounded border border-success/40 bg-success/10 px-1.5 text-[10px] font-semibold text-success">Victory</span>;
  }
  if (winner === false) {
    return <span className="rounded border border-error/40 bg-error/10 px-1.5 text-[10px] font-semibold text-error">Defeat</span>;
  }
  return null;
}
