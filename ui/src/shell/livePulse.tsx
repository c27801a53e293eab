// One pulse for each live thing the page shows, shared by every dot that shows it: the watcher's
// dots in the sidebar, the top bar and the Replays screen pulse together, and a screen that opens
// shows its dot steady when the pulse has already run (each pulse keeps the web view drawing
// every frame while it runs).
import { createContext, useContext, useMemo, type ReactNode } from "react";
import { watcherView } from "../bridge/statusText";
import { usePulse } from "../components/usePulse";
import { useAppStore } from "../store/AppStore";

/** Whether the dots of the watching watcher and of a live lobby pulse now. */
export interface LivePulse {
  watcher: boolean;
  lobby: boolean;
}

const LivePulseContext = createContext<LivePulse>({ watcher: false, lobby: false });

/** Keeps the pulses of the watcher (per watched folder) and of the live lobby (per lobby). */
export function LivePulseProvider({ children }: { children: ReactNode }) {
  const { watcher, lobby } = useAppStore().state;
  const watcherPulse = usePulse(watcherView(watcher).tone === "watching", watcher.directory);
  const lobbyPulse = usePulse(lobby?.source === "live", lobby?.lobbyHash);
  const pulse = useMemo(() => ({ watcher: watcherPulse, lobby: lobbyPulse }), [watcherPulse, lobbyPulse]);
  return <LivePulseContext.Provider value={pulse}>{children}</LivePulseContext.Provider>;
}

/** The pulses of the page's live dots; none outside the provider. */
export function useLivePulse(): LivePulse {
  return useContext(LivePulseContext);
}
