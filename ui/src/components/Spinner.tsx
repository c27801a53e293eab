// The mark of a wait: a scan, an upload, a pairing left open in the browser, a lookup or request
// held by the service. A wait can last minutes, and an endless CSS spin makes the web view draw 60
// frames a second for all of it: on a display without a GPU (a virtual machine, a remote desktop)
// that is a large share of a core. Even turning the mark a step twice a second cost 3–8 % of a core
// there, more than the program at rest. So the mark spins for its first seconds and then stands
// still beside the wait's own text ("Scanning…", "Waiting for confirmation…"), which goes on
// telling what is under way; each time the page is looked at again (shown, its window focused) it
// spins once more for as long, and away from the page it never spins.
import { LoaderCircle, type LucideIcon } from "lucide-react";
import { useEffect, useState } from "react";
import { useAttended } from "./usePulse";

/** How long a mark spins when it appears or is looked at again: three of its 1 s turns. */
export const SPIN_MS = 3 * 1000;

/** Whether a mark spins now: for SPIN_MS from its start and from each return of the user's attention. */
export function useSpinning(): boolean {
  const attended = useAttended();
  const [spinning, setSpinning] = useState(attended);
  const [wasAttended, setWasAttended] = useState(attended);
  if (wasAttended !== attended) {
    setWasAttended(attended);
    setSpinning(attended);
  }
  useEffect(() => {
    if (!attended) return undefined;
    const timer = setTimeout(() => setSpinning(false), SPIN_MS);
    return () => clearTimeout(timer);
  }, [attended]);
  return spinning && attended;
}

export function Spinner({
  icon: Icon = LoaderCircle,
  size,
  className = "",
}: {
  icon?: LucideIcon;
  size: number;
  className?: string;
}) {
  const spinning = useSpinning();
  return (
    <Icon
      size={size}
      data-spinner={spinning ? "spin" : "still"}
      className={`${spinning ? "animate-spin " : ""}${className}`.trim()}
    />
  );
}
