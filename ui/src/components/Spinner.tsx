// The mark of a wait: a scan, an upload, a pairing left open in the browser, a lookup or request
// held by the service. A wait can last minutes, and an endless CSS spin makes the web view draw 60
// frames a second for all of it: on a display without a GPU (a virtual machine, a remote desktop)
// each frame costs a large share of a core. So the mark spins smoothly only for its first seconds,
// then turns an eighth of a turn a couple of times a second, which still shows that something is
// under way at a small fraction of the cost; away from the page (hidden, or its window without the
// focus) it stands still. Every stepping mark on the page turns on the same tick, so several waits
// at once (a row per upload, a cell per player) cost one repaint per step, not one each.
import { LoaderCircle, type LucideIcon } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { useAttended } from "./usePulse";

/** How long a mark spins smoothly after it appears: three of its 1 s turns. */
export const SPIN_MS = 3 * 1000;
/** How often a mark steps after that. */
export const STEP_MS = 500;
/** Steps in one turn. */
const STEPS = 8;

let tick = 0;
let ticker: ReturnType<typeof setInterval> | undefined;
const stepping = new Set<() => void>();

function subscribeTick(changed: () => void): () => void {
  stepping.add(changed);
  if (ticker === undefined) {
    // The first mark to step starts upright.
    tick = 0;
    ticker = setInterval(() => {
      tick += 1;
      for (const listener of stepping) listener();
    }, STEP_MS);
  }
  return () => {
    stepping.delete(changed);
    if (stepping.size === 0 && ticker !== undefined) {
      clearInterval(ticker);
      ticker = undefined;
    }
  };
}

const subscribeNothing = () => () => undefined;
const currentTick = () => tick;

export type SpinnerPhase = "spin" | "step" | "still";

/** Where a mark is: spinning for SPIN_MS from its start, then stepping while attended, else still. */
export function useSpinnerPhase(): SpinnerPhase {
  const attended = useAttended();
  const [spun, setSpun] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setSpun(true), SPIN_MS);
    return () => clearTimeout(timer);
  }, []);
  if (!attended) return "still";
  return spun ? "step" : "spin";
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
  const phase = useSpinnerPhase();
  const step = useSyncExternalStore(phase === "step" ? subscribeTick : subscribeNothing, currentTick);
  const turn = phase === "spin" ? undefined : { transform: `rotate(${((phase === "step" ? step : 0) % STEPS) * (360 / STEPS)}deg)` };
  return (
    <Icon
      size={size}
      data-spinner={phase}
      className={`${phase === "spin" ? "animate-spin " : ""}${className}`.trim()}
      style={turn}
    />
  );
}
