import { TriangleAlert } from "lucide-react";
import { Spinner } from "../components/Spinner";
import { grouped, plural, regionCode } from "../store/format";
import type { ClaimedToonSummary, LocalToonFolder } from "../types";
import { relativeReplayDate } from "./toonSelection";
import type { SettingsFrame } from "./useSettingsFrame";

function displayName(folder: LocalToonFolder): string {
  if (folder.battletag) return folder.battletag;
  if (folder.playerName) return folder.playerName;
  return folder.toonHandle;
}

function claimLabel(toon: ClaimedToonSummary): string {
  if (toon.battletag) return toon.region ? `${toon.battletag} (${regionCode(toon.region)})` : toon.battletag;
  return toon.handle;
}

function FolderRow({ frame, folder }: { frame: SettingsFrame; folder: LocalToonFolder }) {
  const lower = folder.toonHandle.toLowerCase();
  const ticked = [...frame.checkedHandles].some((h) => h.toLowerCase() === lower);
  const name = displayName(folder);
  const id = `acct-folder-${folder.toonHandle}`;
  return (
    <label
      htmlFor={id}
      className={`flex min-h-11 cursor-pointer items-center gap-2.5 rounded-lg border px-3 py-2 ${
        ticked ? "border-accent/40 bg-accent/10" : "border-border bg-bg-secondary opacity-75"
      }`}
    >
      <input
        id={id}
        type="checkbox"
        checked={ticked}
        disabled={frame.selectionSaving}
        onChange={() => frame.toggleFolder(folder.toonHandle)}
        className="h-4 w-4 shrink-0 accent-[var(--color-accent)]"
      />
      <span className="min-w-0 flex-1">
        <span className="flex min-w-0 items-center gap-1.5">
          <span className="truncate text-xs font-semibold text-text-primary">{name}</span>
          <span className="rounded bg-accent/15 px-1 text-[10px] font-bold text-accent-hover">{regionCode(folder.region)}</span>
          {folder.claimedOnServer && (
            <span className="rounded bg-success/15 px-1 text-[10px] text-success">Uploaded</span>
          )}
        </span>
        <span className="block truncate text-[11px] text-text-muted">
          {grouped(folder.replayCount)} replay{plural(folder.replayCount)} • {relativeReplayDate(folder.latestReplayMs)}
          {name !== folder.toonHandle && ` • ${folder.toonHandle}`}
        </span>
      </span>
    </label>
  );
}

export function AccountFoldersFieldset({ frame }: { frame: SettingsFrame }) {
  const { state, toonFolders, toonLimit, folderProjection: projection } = frame;
  const limitRecord = state.watcher.toon_limit_exceeded;
  const unselected = state.watcher.unselected_folders;
  const warn = projection.exceedsCapWithNewFolders || limitRecord !== undefined;
  const savedCount = state.config?.selected_owner_toons?.length ?? 0;
  const others = projection.otherDeviceClaimedToons;
  const newCount = projection.newlySelectedHandles.length;
  const over = projection.projectedTotal - toonLimit;
  const selected = projection.selectedHandles.length;

  return (
    <fieldset
      id="account-folders"
      ref={frame.fieldset}
      aria-describedby={frame.ids.foldersDescription}
      className={`mt-4 border-t border-border pt-4 ${warn ? "scroll-mt-6" : ""}`}
    >
      <legend className="sr-only">Qirn Account Folders</legend>
      <div className="flex flex-col gap-3">
        <div className="flex flex-wrap items-center gap-2">
          <span aria-hidden="true" className="text-sm font-semibold text-text-primary">
            Qirn Account Folders
          </span>
          <span
            role="status"
            className={`rounded-full border px-2 py-0.5 text-[11px] tabular-nums ${
              warn ? "border-warning/40 bg-warning/15 text-warning" : "border-border bg-bg-card text-text-secondary"
            }`}
          >
            Uploader slots: {projection.projectedTotal} / {toonLimit}
          </span>
          <span className="text-[11px] text-text-muted">
            {frame.customSelection ? `Custom allowlist (${savedCount} saved)` : "Auto mode"}
          </span>
          {toonFolders.length > 0 && (
            <div className="ml-auto flex gap-2">
              {toonFolders.length > 1 && (
                <button
                  type="button"
                  disabled={frame.selectionSaving}
                  onClick={frame.autoSelect}
                  className="rounded-md border border-border bg-bg-card px-2 py-0.5 text-[11px] text-text-secondary hover:bg-bg-hover disabled:opacity-50"
                >
                  {toonFolders.length > toonLimit ? `Auto-select top ${toonLimit}` : "Select all"}
                </button>
              )}
              {frame.resetAvailable && (
                <button
                  type="button"
                  disabled={frame.selectionSaving}
                  onClick={() => void frame.resetToAuto()}
                  className="rounded-md border border-border bg-bg-card px-2 py-0.5 text-[11px] text-text-secondary hover:bg-bg-hover disabled:opacity-50"
                >
                  Reset to Auto
                </button>
              )}
            </div>
          )}
        </div>

        <p id={frame.ids.foldersDescription} className="text-[11px] text-text-muted">
          Tarvix allows up to <strong className="text-text-primary">{toonLimit}</strong> distinct Qirn account/region
          folders per uploader (each region — NA, EU, KR, CN — counts separately). If this PC has extra alt or
          shared-account folders, choose which ones to watch and upload below.
        </p>

        {limitRecord && (
          <div className="flex items-start gap-2 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-[11px] text-text-secondary">
            <TriangleAlert size={14} className="mt-px shrink-0 text-warning" />
            <span>
              <strong className="text-warning">Action needed:</strong> {limitRecord.localCount} local Qirn account folders
              were found (limit {toonLimit}). New folders are paused until you confirm your selection and click{" "}
              <strong className="text-text-primary">Save Folder Selection</strong>.
            </span>
          </div>
        )}
        {!limitRecord && typeof unselected === "number" && unselected > 0 && (
          <div className="flex items-start gap-2 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-[11px] text-text-secondary">
            <TriangleAlert size={14} className="mt-px shrink-0 text-warning" />
            <span data-testid="no-folder-selected">
              <strong className="text-warning">Nothing is uploaded:</strong> your saved selection ticks none of the{" "}
              {unselected} account folder{plural(unselected)} in this replay folder. Tick the folders to upload and click{" "}
              <strong className="text-text-primary">Save Folder Selection</strong>.
            </span>
          </div>
        )}
        {projection.exceedsCapWithNewFolders && (
          <div className="flex items-start gap-2 rounded-lg border border-warning/40 bg-warning/10 px-3 py-2 text-[11px] text-text-secondary">
            <TriangleAlert size={14} className="mt-px shrink-0 text-warning" />
            <span data-testid="selection-exceeds">
              <strong className="text-warning">Selection exceeds limit:</strong> Checking {newCount} new folder
              {plural(newCount)} brings this uploader to{" "}
              <strong className="text-text-primary">
                {projection.projectedTotal} / {toonLimit}
              </strong>{" "}
              accounts. Uncheck <strong className="text-text-primary">{over}</strong> new folder{plural(over)} to save.
            </span>
          </div>
        )}

        {toonFolders.length === 0 ? (
          frame.toonFoldersLoading ? (
            <div className="flex items-center gap-2 text-xs text-text-muted">
              <Spinner size={14} className="text-accent" />
              Scanning local Qirn account folders…
            </div>
          ) : (
            <div className="text-xs text-text-muted italic">
              No individual <code className="font-mono not-italic">{"<region>-Hero-…"}</code> replay folders detected yet in
              this directory.
            </div>
          )
        ) : (
          <>
            <div
              className="grid max-h-[max(16rem,calc(100vh-14rem))] grid-cols-1 gap-2 overflow-y-auto md:grid-cols-2"
              data-testid="account-folder-grid"
            >
              {toonFolders.map((folder) => (
                <FolderRow key={folder.toonHandle} frame={frame} folder={folder} />
              ))}
            </div>
            {others.length > 0 && (
              <p className="text-[11px] text-text-muted">
                +{others.length} additional account folder{plural(others.length)} uploaded from another device or browser (
                {others.slice(0, 4).map(claimLabel).join(", ")}
                {others.length > 4 ? ", …" : ""}) also count toward your {toonLimit}-account limit.
              </p>
            )}
            {(frame.selectionDirty || limitRecord) && (
              <div className="flex flex-wrap items-center gap-3 rounded-lg border border-border bg-bg-secondary px-3 py-2">
                <span className="flex-1 text-[11px] text-text-secondary">
                  {frame.selectionDirty
                    ? "Unsaved folder selection — saving applies an explicit allowlist and scans newly included folders."
                    : `Pre-selected ${selected} folder${plural(selected)} within your limit.`}
                </span>
                <button
                  type="button"
                  disabled={frame.selectionSaving || projection.exceedsCapWithNewFolders}
                  onClick={() => void frame.saveSelection()}
                  className="flex items-center gap-1.5 rounded-md bg-accent px-3 py-1.5 text-xs font-medium whitespace-nowrap text-white hover:bg-accent-hover disabled:opacity-50"
                >
                  {frame.selectionSaving && <Spinner size={14} />}
                  Save Folder Selection ({selected})
                </button>
              </div>
            )}
          </>
        )}
      </div>
    </fieldset>
  );
}
