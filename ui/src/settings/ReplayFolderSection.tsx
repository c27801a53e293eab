import { CircleCheck, CloudUpload, Folder, FolderOpen, FolderSearch, RotateCcw, TriangleAlert } from "lucide-react";
import { Code, CodeList } from "../components/Code";
import { Spinner } from "../components/Spinner";
import { SITE_DOMAIN } from "../config";
import { grouped, plural } from "../store/format";
import { AccountFoldersFieldset } from "./AccountFoldersFieldset";
import { SectionCard } from "./SectionCard";
import type { SettingsFrame } from "./useSettingsFrame";

function FolderStatus({ frame }: { frame: SettingsFrame }) {
  const v = frame.folderValidation;
  let content = null;
  if (v && v.ok && v.message) {
    content = (
      <span className="flex items-center gap-1.5 text-warning">
        <TriangleAlert size={13} className="shrink-0" />
        {v.message}
      </span>
    );
  } else if (v && v.ok) {
    content = (
      <span className="flex items-center gap-1.5 text-text-secondary">
        <CircleCheck size={13} className="shrink-0 text-success" />
        {grouped(v.replays_found)} replay{plural(v.replays_found)} found
        {frame.configuredReplayDirectory === "" ? " in the default folder" : ""}
      </span>
    );
  } else if (v) {
    content = (
      <span className="flex items-center gap-1.5 text-error">
        <TriangleAlert size={13} className="shrink-0" />
        {v.message}
      </span>
    );
  }
  return (
    <div id={frame.ids.folderStatus} aria-live="polite" className="min-h-4 text-[11px]" data-testid="folder-status">
      {content}
    </div>
  );
}

/**
 * While the default folder is in use and does not exist: where it was looked for, and that the
 * backend goes on looking there and takes the folder up itself once the game has made it (nothing
 * there exists yet for the user to choose).
 */
function DefaultSearchNote({ frame }: { frame: SettingsFrame }) {
  if (frame.configuredReplayDirectory !== "" || !frame.folderInvalid) return null;
  const prefixes = frame.gameFolders?.prefixes ?? [];
  return (
    <p className="text-[11px] text-text-muted" data-testid="default-search">
      The game&apos;s replay folder was not found. Looked in <Code>{frame.defaultReplayDirectory}</Code>
      {prefixes.length > 0 ? (
        <>
          {" "}and in <Code>drive_c/users/*/Documents/Heroes of the Storm/Accounts</Code> (and My
          Documents) of {prefixes.length} Wine or Proton prefix{plural(prefixes.length, "es")}:{" "}
          <CodeList items={prefixes} />.
        </>
      ) : (
        <>; no Wine or Proton prefix was found (~/.wine, Steam&apos;s compatdata, Lutris&apos; ~/Games, Bottles).</>
      )}{" "}
      The uploader keeps looking in these places every minute and takes the folder by itself once the game makes it.
    </p>
  );
}

export function ReplayFolderSection({ frame }: { frame: SettingsFrame }) {
  const { state, actions } = frame;
  const scanning = state.scan !== null;
  const small =
    "flex items-center gap-1.5 rounded-md border border-border bg-bg-card px-3 py-1.5 text-xs whitespace-nowrap text-text-primary hover:bg-bg-hover disabled:opacity-50";
  return (
    <SectionCard icon={Folder} title="Replay Folder">
      <div className="flex flex-col gap-2">
        <label htmlFor={frame.ids.folderInput} className="text-xs text-text-secondary">
          Folder watched for new .StormReplay files (subfolders included). Use Browse… to choose a folder or reset to the
          default.
        </label>
        <div className="flex gap-2">
          <input
            id={frame.ids.folderInput}
            type="text"
            readOnly
            value={frame.effectiveReplayDirectory}
            placeholder="C:\Users\Name\Documents\Heroes of the Storm\Accounts"
            aria-invalid={frame.folderInvalid}
            aria-describedby={frame.ids.folderStatus}
            autoComplete="off"
            autoCorrect="off"
            autoCapitalize="off"
            spellCheck={false}
            onClick={() => void frame.browseFolder()}
            className={`min-w-0 flex-1 cursor-pointer rounded-md border bg-bg-secondary px-3 py-1.5 font-mono text-xs text-text-primary placeholder:text-text-muted ${
              frame.folderInvalid ? "border-error" : "border-border"
            }`}
          />
          <button type="button" className={small} onClick={() => void frame.browseFolder()}>
            Browse…
          </button>
        </div>
        <FolderStatus frame={frame} />
        <DefaultSearchNote frame={frame} />
        <div className="flex flex-wrap items-center gap-2">
          <button
            type="button"
            disabled={frame.configuredReplayDirectory === ""}
            onClick={() => frame.patchConfig({ replay_directory: null })}
            className="flex items-center gap-1 text-xs text-accent-hover hover:underline disabled:text-text-muted disabled:no-underline disabled:opacity-50"
          >
            <RotateCcw size={12} />
            Use default folder
          </button>
          <div className="ml-auto flex gap-2">
            <button type="button" className={small} disabled={frame.folderInvalid} onClick={() => void frame.openReplayFolder()}>
              <FolderOpen size={14} />
              Open folder
            </button>
            <button
              type="button"
              className={small}
              disabled={scanning || frame.folderInvalid}
              onClick={() => void actions.startScan(null)}
            >
              {scanning ? <Spinner size={14} className="text-accent" /> : <FolderSearch size={14} />}
              {scanning ? "Scanning…" : "Scan saved folder now"}
            </button>
          </div>
        </div>
      </div>
      <AccountFoldersFieldset frame={frame} />
    </SectionCard>
  );
}

export function UploadDestinationSection({ frame }: { frame: SettingsFrame }) {
  const dryRun = frame.state.watcher.dry_run;
  return (
    <SectionCard icon={CloudUpload} title="Upload Destination">
      <div className="flex items-center gap-4">
        <div className="min-w-0 flex-1">
          <div className="text-xs font-medium text-text-primary">{dryRun ? "Local Mock Server (Dry Run)" : "Tarvix"}</div>
          <div className="text-[11px] text-text-muted">
            {dryRun
              ? `Replays are validated against the built-in mock server and recorded in a fresh in-memory ledger. Nothing is uploaded to ${SITE_DOMAIN}.`
              : `Storm League, Quick Match and ARAM replays from supported patches are uploaded to ${SITE_DOMAIN}.`}
          </div>
        </div>
        <span
          className={`shrink-0 rounded-full border px-2.5 py-0.5 text-[11px] whitespace-nowrap ${
            dryRun ? "border-warning/40 bg-warning/15 text-warning" : "border-accent/40 bg-accent/15 text-accent-hover"
          }`}
        >
          {dryRun ? "Dry Run (Local Only)" : "Always on"}
        </span>
      </div>
    </SectionCard>
  );
}
