import { AccountSection } from "./AccountSection";
import { ApplicationSection, ClearHistoryDialog, DataSection, DiagnosticsSection } from "./AppSections";
import { ReplayFolderSection, UploadDestinationSection } from "./ReplayFolderSection";
import { useSettingsFrame } from "./useSettingsFrame";

export function SettingsPage() {
  const frame = useSettingsFrame();
  const { config, configError } = frame.state;

  if (!config) {
    return (
      <div className="p-5 text-xs text-text-muted">
        {configError !== null ? (
          <span role="alert">
            Could not load settings: <span className="text-error">{configError}</span>
          </span>
        ) : (
          "Loading settings…"
        )}
      </div>
    );
  }

  return (
    <div className="h-full animate-fade-in overflow-y-auto" data-testid="settings-page">
      <div className="mx-auto flex max-w-5xl flex-col gap-5 px-5 pt-5 pb-8">
        <div>
          <h1 className="text-xl font-bold text-text-primary">Settings</h1>
          <p className="text-xs text-text-muted">
            Configure where replays come from and how the uploader behaves. Changes save automatically.
          </p>
        </div>
        <AccountSection frame={frame} />
        <ReplayFolderSection frame={frame} />
        <UploadDestinationSection frame={frame} />
        <ApplicationSection frame={frame} />
        <DataSection frame={frame} />
        <DiagnosticsSection frame={frame} />
        {frame.clearDialogOpen && <ClearHistoryDialog frame={frame} />}
      </div>
    </div>
  );
}
