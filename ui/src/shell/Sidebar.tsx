import { Activity, ExternalLink, KeyRound, Link2, ListChecks, Radar, Settings, UserCheck } from "lucide-react";
import { Link, useLocation } from "react-router";
import { openQuietly } from "../bridge/services";
import { watcherDotClass, watcherView, type WatcherTone } from "../bridge/statusText";
import { Spinner } from "../components/Spinner";
import { SITE_ORIGIN } from "../config";
import { useAppStore } from "../store/AppStore";
import { keyringWait, regionCode } from "../store/format";
import type { AccountStatus, LinkedBattletagSummary } from "../types";
import { useLivePulse } from "./livePulse";
import { useAppVersion } from "./useAppVersion";

const ICON_CLASS: Record<WatcherTone, string> = {
  starting: "text-text-muted",
  watching: "text-success",
  warning: "text-warning",
  error: "text-error",
};

export const NAV_ITEMS = [
  { label: "Replays", path: "/", icon: ListChecks },
  { label: "Live Scout", path: "/lobby", icon: Radar },
  { label: "Settings", path: "/settings", icon: Settings },
] as const;

/** The linked BattleTag marked primary, else the first one. */
export function primaryBattletag(account: AccountStatus | null | undefined): LinkedBattletagSummary | undefined {
  const tags = account?.linkedBattletags ?? [];
  return tags.find((t) => t.isPrimary) ?? tags[0];
}

function AccountButton() {
  const { state } = useAppStore();
  const { account, pairing } = state;
  const tag = primaryBattletag(account);
  const wait = keyringWait(state.watcher);
  const base =
    "flex w-full min-w-0 items-center gap-1 rounded-lg px-1.5 py-2 text-xs font-medium transition-colors duration-150";

  // As in Settings: whether this installation is paired is not known until the keyring answers.
  if (wait !== null) {
    return (
      <Link
        to="/settings"
        data-testid="sidebar-account"
        title={wait}
        className={`${base} bg-bg-card text-text-secondary hover:bg-bg-hover hover:text-white`}
      >
        <KeyRound size={14} className="shrink-0 text-accent-hover" />
        <span className="truncate">Waiting for keyring</span>
      </Link>
    );
  }

  if (account?.paired && tag) {
    const code = regionCode(tag.region);
    return (
      <button
        type="button"
        data-testid="sidebar-account"
        className={`${base} bg-bg-card text-text-primary hover:bg-bg-hover`}
        aria-label={`${tag.battletag} (${code}) — open Tarvix Analytics`}
        title="Open your Tarvix Personal Analytics"
        onClick={() => openQuietly(`${SITE_ORIGIN}/analytics`)}
      >
        <UserCheck size={14} className="shrink-0 text-success" />
        <span className="min-w-0 flex-1 truncate text-left">{tag.battletag}</span>
        <span className="rounded bg-bg-secondary px-1 text-[10px] font-bold text-text-secondary">{code}</span>
        <ExternalLink size={12} className="shrink-0 text-text-muted" />
      </button>
    );
  }
  if (account?.paired) {
    const unlinked = account.unlinkedDiscoveredCount ?? 0;
    return (
      <button
        type="button"
        data-testid="sidebar-account"
        className={`${base} border border-accent/40 bg-accent/15 text-accent-hover hover:bg-accent/25`}
        aria-label="Link BattleTag — open Tarvix Profile"
        onClick={() => openQuietly(`${SITE_ORIGIN}/profile`)}
      >
        <UserCheck size={14} className="shrink-0" />
        <span className="flex-1 text-left">Link BattleTag</span>
        {unlinked > 0 && (
          <span className="rounded-full bg-accent px-1.5 text-[10px] font-bold text-white">+{unlinked}</span>
        )}
        <ExternalLink size={12} className="shrink-0" />
      </button>
    );
  }
  return (
    <Link
      to="/settings"
      data-testid="sidebar-account"
      className={`${base} bg-bg-card text-text-secondary hover:bg-bg-hover hover:text-white`}
    >
      {pairing ? (
        <>
          <Spinner size={14} className="shrink-0 text-accent-hover" />
          <span className="truncate text-accent-hover">Pairing ({pairing.verifyCode})</span>
        </>
      ) : (
        <>
          <Link2 size={14} className="shrink-0" />
          <span>Connect Account</span>
        </>
      )}
    </Link>
  );
}

export function Sidebar() {
  const { state } = useAppStore();
  const { watcher, lobby } = state;
  const { pathname } = useLocation();
  const version = useAppVersion();
  const view = watcherView(watcher);
  const pulse = useLivePulse();

  return (
    <aside className="flex h-full w-52 shrink-0 flex-col border-r border-border bg-bg-secondary" data-testid="sidebar">
      <div className="flex flex-col items-center gap-1 border-b border-border px-4 py-4 text-center">
        <img src="/favicon.ico" alt="" width={36} height={36} className="h-9 w-9" />
        <div className="bg-gradient-to-r from-accent to-accent-hover bg-clip-text text-2xl font-bold text-transparent drop-shadow-[0_0_10px_var(--color-accent-glow)]">
          Tarvix
        </div>
        <div className="text-xs text-text-muted">Replay Uploader</div>
        <div className="mt-1 flex items-center gap-1.5">
          <span className="rounded-full bg-bg-card px-2 py-0.5 text-[10px] text-text-secondary" data-testid="app-version">
            v{version}
          </span>
          {watcher.dry_run && (
            <span
              className="rounded-full border border-warning/40 bg-warning/15 px-2 py-0.5 text-[10px] font-semibold uppercase text-warning"
              title="Dry-run mode: uploads are simulated locally"
            >
              Dry Run
            </span>
          )}
        </div>
      </div>

      <nav aria-label="Main" className="flex flex-1 flex-col gap-1 p-3">
        {NAV_ITEMS.map(({ label, path, icon: Icon }) => {
          const active = pathname === path;
          return (
            <Link
              key={path}
              to={path}
              aria-current={active ? "page" : undefined}
              className={`flex items-center gap-3 rounded-lg px-3 py-2 text-sm font-medium transition-colors duration-150 ${
                active
                  ? "bg-accent text-white shadow-[0_0_15px_var(--color-accent-glow)]"
                  : "text-text-secondary hover:bg-bg-hover hover:text-white"
              }`}
            >
              <Icon size={18} />
              <span className="flex-1">{label}</span>
              {path === "/lobby" && lobby && (
                lobby.source === "live" ? (
                  <span
                    data-testid="lobby-dot"
                    data-live="true"
                    title="Live match lobby detected"
                    className={`h-2 w-2 rounded-full bg-emerald-400 shadow-[0_0_8px_var(--color-emerald-400)] ${pulse.lobby ? "animate-pulse" : ""}`}
                  />
                ) : (
                  <span
                    data-testid="lobby-dot"
                    data-live="false"
                    title="Replay lobby loaded"
                    className="h-2 w-2 rounded-full bg-accent-hover"
                  />
                )
              )}
            </Link>
          );
        })}
      </nav>

      <div className="px-3 pb-3">
        <AccountButton />
      </div>

      <div
        className="flex items-center gap-2 border-t border-border bg-bg-card px-4 py-3 text-xs"
        title={watcher.error ?? watcher.directory ?? undefined}
        data-testid="sidebar-watcher"
        data-tone={view.tone}
      >
        <Activity size={14} className={ICON_CLASS[view.tone]} />
        <span className="flex-1 text-text-secondary">{view.sidebar}</span>
        <span className={`h-2 w-2 rounded-full ${watcherDotClass(view.tone, pulse.watcher)}`} />
      </div>
    </aside>
  );
}
