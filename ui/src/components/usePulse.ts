// The pulse of the status dots that show something live. An endless CSS animation makes the web
// view draw a frame 60 times a second for as long as the window is open: on a display without a
// GPU (a virtual machine, a remote desktop) that is several cores' worth of software compositing
// for a dot. So a dot pulses a few times when what it shows begins or changes, then stays steady;
// and it pulses only while someone can see it (the page shown and its window focused).
import { useEffect, useState, useSyncExternalStore } from "react";

/** How long a dot pulses: three of the theme's 2 s pulses. */
export const PULSE_MS = 3 * 2000;

function isAttended(): boolean {
  return !document.hidden && document.hasFocus();
}

function subscribeAttention(changed: () => void): () => void {
  document.addEventListener("visibilitychange", changed);
  window.addEventListener("focus", changed);
  window.addEventListener("blur", changed);
  return () => {
    document.removeEventListener("visibilitychange", changed);
    window.removeEventListener("focus", changed);
    window.removeEventListener("blur", changed);
  };
}

/** True while the page is shown and its window has the focus. */
export function useAttended(): boolean {
  return useSyncExternalStore(subscribeAttention, isAttended);
}

/**
 * Whether a live dot pulses now. `live` is whether the dot shows something live; `subject` is what
 * it shows (a folder, a lobby): the pulse runs for PULSE_MS when the dot turns live and when the
 * subject changes while it is live. Away from the page the pulse waits and runs in full once the
 * page is looked at again.
 */
export function usePulse(live: boolean, subject: unknown): boolean {
  const attended = useAttended();
  // Each start of a pulse is a new run; the pulse is owed while the last run has not been shown.
  const [seen, setSeen] = useState({ live, subject, run: live ? 1 : 0 });
  const [shownRun, setShownRun] = useState(0);
  let run = seen.run;
  if (seen.live !== live || !Object.is(seen.subject, subject)) {
    run = live ? seen.run + 1 : seen.run;
    setSeen({ live, subject, run });
  }
  const owed = live && run !== shownRun;

  useEffect(() => {
    if (!owed || !attended) return undefined;
    const timer = setTimeout(() => setShownRun(run), PULSE_MS);
    return () => clearTimeout(timer);
  }, [owed, attended, run]);

  return owed && attended;
}
