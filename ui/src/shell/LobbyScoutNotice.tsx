import { useAppStore } from "../store/AppStore";

/** The one-time notice for users upgraded from the version in which the scout was always on. */
export function LobbyScoutNotice() {
  const { state, actions } = useAppStore();
  const { config } = state;
  if (
    !config ||
    !config.upgraded_from_v03_lobby_scout ||
    config.lobby_scout_enabled ||
    config.lobby_scout_notice_dismissed
  ) {
    return null;
  }
  const button = "rounded-md px-3 py-1 text-xs font-medium whitespace-nowrap";
  return (
    <section
      aria-label="Live Lobby Scout opt-in notice"
      className="flex shrink-0 items-center gap-3 border-b border-accent bg-accent/15 px-4 py-2 text-xs text-text-primary"
    >
      <span className="flex-1">
        Live Lobby Scout is now opt-in in v0.4.0 — re-enable in Settings or click Enable.
      </span>
      <button
        type="button"
        className={`${button} bg-accent text-white hover:bg-accent-hover`}
        onClick={() =>
          void actions.saveConfig({ ...config, lobby_scout_enabled: true, lobby_scout_notice_dismissed: true })
        }
      >
        Enable
      </button>
      <button
        type="button"
        className={`${button} border border-border bg-bg-card text-text-secondary hover:bg-bg-hover`}
        onClick={() => void actions.saveConfig({ ...config, lobby_scout_notice_dismissed: true })}
      >
        Dismiss
      </button>
    </section>
  );
}
