import { Database, ExternalLink, FolderOpen, LifeBuoy, MessageCircle, RefreshCw, Settings, Trash2 } from "lucide-react";
import { openUrl } from "../bridge/services";
import { ModalDialog } from "../components/ModalDialog";
import { Spinner } from "../components/Spinner";
import { SettingInfoRow, SettingToggleRow } from "../components/ToggleSwitch";
import { DISCORD_URL, SITE_DOMAIN } from "../config";
import { failureText, grouped } from "../store/format";
import { SectionCard } from "./SectionCard";
import { updateStatusText } from "./updateStatusText";
import type { SettingsFrame } from "./useSettingsFrame";

const bordered =
  "flex items-center gap-1.5 rounded-md border border-border bg-bg-secondary px-3 py-1.5 text-xs whitespace-nowrap text-text-primary hover:bg-bg-hover disabled:opacity-50";
const filled = "flex items-center gap-1.5 rounded-md bg-accent px-3 py-1.5 text-xs whitespace-nowrap text-white hover:bg-accent-hover";

export function ApplicationSection({ frame }: { frame: SettingsFrame }) {
  const { state, actions, patchConfig } = frame;
  const config = state.config!;
  const { update } = state;
  return (
    <SectionCard icon={Settings} title="Application">
      {frame.trayAvailable === false ? (
        <SettingInfoRow
          title="Run in background when closed"
          description="This desktop shows no system tray, so closing the window quits the uploader. Once a tray appears (on GNOME, an AppIndicator extension), the uploader’s icon shows there and closing the window keeps it running in the background."
        />
      ) : (
        <SettingToggleRow
          title="Run in background when closed"
          description="Keep the uploader running in the system tray when you close the window."
          checked={config.run_in_background}
          onChange={(v) => patchConfig({ run_in_background: v })}
        />
      )}
      <SettingToggleRow
        title="Launch on startup"
        description="Start the uploader automatically when you sign in."
        checked={config.launch_on_startup}
        onChange={(v) => patchConfig({ launch_on_startup: v })}
      />
      <SettingToggleRow
        title="Desktop notifications"
        description="Show a notification when replays are uploaded."
        checked={config.desktop_notifications}
        onChange={(v) => patchConfig({ desktop_notifications: v })}
      />
      <SettingToggleRow
        title="Enable Live Lobby Scout"
        description={`Watch the game's temporary folder (inside its Wine or Proton prefix) for replay.server.battlelobby and send the 10 lobby BattleTags to ${SITE_DOMAIN} when a match starts.`}
        checked={config.lobby_scout_enabled}
        onChange={(v) => patchConfig({ lobby_scout_enabled: v, lobby_scout_notice_dismissed: true })}
      />
      <SettingToggleRow
        title="Auto-switch to Live Scout when a match starts"
        description="Automatically open the Live Lobby Scout tab as soon as Heroes of the Storm enters a loading screen."
        checked={config.auto_open_lobby_scout}
        disabled={!config.lobby_scout_enabled}
        onChange={(v) => patchConfig({ auto_open_lobby_scout: v })}
      />
      <div className="mt-3 flex flex-wrap items-center gap-3">
        <div className="min-w-0 flex-1">
          <div className="text-xs font-medium text-text-primary">Automatic updates</div>
          <div className="text-[11px] text-text-muted" aria-live="polite" data-testid="update-status-text">
            {updateStatusText(update, frame.appVersion, state.updatePostponedUntil, state.watcher.dry_run)}
          </div>
        </div>
        <div className="flex flex-wrap gap-2">
          {update.status === "available" && (
            <button
              type="button"
              className={filled}
              onClick={() =>
                openUrl(update.url ?? "").catch((e) => actions.toast("error", failureText("Could not open download page: ", e)))
              }
            >
              <ExternalLink size={12} />
              Download update
            </button>
          )}
          {/* A dry run's download is never installed: nothing to install now or put off. */}
          {update.status === "ready" && update.waiting_on?.reason !== "dry-run" && (
            <>
              <button type="button" className={bordered} onClick={() => void actions.postponeUpdate(24)}>
                Postpone 24 h
              </button>
              <button type="button" className={`${filled} font-semibold`} onClick={() => void actions.installUpdateNow()}>
                Install &amp; restart now
              </button>
            </>
          )}
          <button type="button" className={bordered} disabled={frame.updateBusy} onClick={() => void actions.checkForUpdates()}>
            {frame.updateBusy ? <Spinner size={12} className="text-accent" /> : <RefreshCw size={12} />}
            {frame.updateBusy ? "Checking…" : "Check for updates"}
          </button>
        </div>
      </div>
    </SectionCard>
  );
}

export function DataSection({ frame }: { frame: SettingsFrame }) {
  const total = grouped(frame.state.stats.total);
  return (
    <SectionCard icon={Database} title="Data">
      <div className="flex items-center gap-4">
        <div className="min-w-0 flex-1">
          <div className="text-xs font-medium text-text-primary">Clear upload history</div>
          <div className="text-[11px] text-text-muted">
            Forget every processed replay ({total} in history), then rescan your replay folder to rebuild it. Replays
            already on Tarvix are recognised as duplicates and not uploaded again.
          </div>
        </div>
        <button
          type="button"
          className="flex items-center gap-1.5 rounded-md border border-error/40 bg-error/10 px-3 py-1.5 text-xs whitespace-nowrap text-error hover:bg-error/20"
          onClick={() => frame.setClearDialogOpen(true)}
        >
          <Trash2 size={12} />
          Clear history…
        </button>
      </div>
    </SectionCard>
  );
}

export function ClearHistoryDialog({ frame }: { frame: SettingsFrame }) {
  const close = () => frame.setClearDialogOpen(false);
  return (
    <ModalDialog
      title="Clear upload history?"
      onClose={close}
      icon={
        <span className="flex h-8 w-8 items-center justify-center rounded-lg bg-error/15 text-error">
          <Trash2 size={20} />
        </span>
      }
      footer={
        <>
          <button type="button" className={bordered} onClick={close}>
            Cancel
          </button>
          <button
            type="button"
            className="rounded-md bg-error px-3 py-1.5 text-xs font-semibold whitespace-nowrap text-white hover:brightness-110"
            onClick={() => {
              close();
              void frame.actions.clearHistory();
            }}
          >
            Clear history
          </button>
        </>
      }
    >
      <p className="text-xs text-text-secondary">
        This removes all {grouped(frame.state.stats.total)} history entries and the duplicate cache from this computer,
        then rescans your replay folder. Nothing is deleted from Tarvix or from your replay folder.
      </p>
    </ModalDialog>
  );
}

export function DiagnosticsSection({ frame }: { frame: SettingsFrame }) {
  const { actions } = frame;
  return (
    <SectionCard icon={LifeBuoy} title="Diagnostics & Support">
      <div className="flex items-center gap-4 border-b border-border pb-3">
        <div className="min-w-0 flex-1">
          <div className="text-xs font-medium text-text-primary">Application logs</div>
          <div className="text-[11px] text-text-muted">
            Open the folder containing rotating uploader log files for troubleshooting or bug reports.
          </div>
        </div>
        <button type="button" className={bordered} onClick={() => void frame.openLogsFolder()}>
          <FolderOpen size={12} />
          Open logs folder
        </button>
      </div>
      <div className="flex items-center gap-4 pt-3">
        <div className="min-w-0 flex-1">
          <div className="text-xs font-medium text-text-primary">Report an issue</div>
          <div className="text-[11px] text-text-muted">
            Found a bug or upload issue? Share it in the Tarvix Discord and attach your latest log file if relevant.
          </div>
        </div>
        <button
          type="button"
          className={bordered}
          onClick={() =>
            openUrl(DISCORD_URL).catch((e) => actions.toast("error", failureText("Could not open Tarvix Discord: ", e)))
          }
        >
          <MessageCircle size={12} />
          Tarvix Discord
          <ExternalLink size={10} className="text-text-muted" />
        </button>
      </div>
    </SectionCard>
  );
}
