import { FolderSearch, Radar, RefreshCw, Sparkles, TriangleAlert } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { openDialog } from "../bridge/services";
import { Code, CodeList } from "../components/Code";
import { Spinner } from "../components/Spinner";
import { useLivePulse } from "../shell/livePulse";
import { useGameFolders } from "../shell/useGameFolders";
import { SITE_HOST } from "../config";
import { useAppStore } from "../store/AppStore";
import { failureText, grouped } from "../store/format";
import { defaultMode, lobbyRegion, RATING_MODES, teamAverageMmr, team0WinProb } from "./scout";
import { TeamRosterTable } from "./TeamRosterTable";

const LOBBY_FILE = "replay.server.battlelobby";
const secondary =
  "flex items-center gap-1.5 rounded-md border border-border bg-bg-card px-3 py-1.5 text-xs font-medium whitespace-nowrap text-text-primary hover:bg-bg-hover disabled:opacity-50";
const primary =
  "flex items-center gap-1.5 rounded-md bg-accent px-3 py-1.5 text-xs font-medium whitespace-nowrap text-white shadow-[0_0_15px_var(--color-accent-glow)] hover:bg-accent-hover disabled:opacity-50";

/**
 * The lobby folders the program watches, each in code style: those of the game's Wine or Proton
 * prefixes that exist, then the system temporary folder's. Until the program has answered, the
 * place is described instead.
 */
function WatchedFolders({ folders }: { folders: string[] | undefined }) {
  if (!folders || folders.length === 0) return <>the game&apos;s temporary folder</>;
  return <CodeList items={folders} lastSeparator=" and " testId="lobby-folders" />;
}

interface PreviewButtonsProps {
  previewClass: string;
  scouting: boolean;
  onPreview: () => Promise<void>;
  onBrowse: () => Promise<void>;
}

/** The ways to scout a replay's lobby while no lobby is shown. */
function PreviewButtons({ previewClass, scouting, onPreview, onBrowse }: PreviewButtonsProps) {
  return (
    <>
      <button type="button" className={previewClass} disabled={scouting} onClick={() => void onPreview()}>
        {scouting ? <Spinner size={14} /> : <Sparkles size={14} />}
        Preview with Latest Replay
      </button>
      <button type="button" className={secondary} disabled={scouting} onClick={() => void onBrowse()}>
        <FolderSearch size={14} />
        Choose Replay File…
      </button>
    </>
  );
}

export function LiveScoutPage() {
  const { state, actions } = useAppStore();
  const { lobby, config } = state;
  const [selectedMode, setSelectedMode] = useState<string>("Storm League");
  const [scouting, setScouting] = useState(false);
  const [retrying, setRetrying] = useState(false);
  const lobbyFolders = useGameFolders(config?.lobby_scout_enabled === true)?.lobby_folders;

  const lobbyHash = lobby?.lobbyHash;
  const livePulsing = useLivePulse().lobby;
  const detectedMode = lobby?.detectedMode;
  const recommendedMode = lobby?.recommendedMode;
  useEffect(() => {
    const mode = defaultMode(detectedMode, recommendedMode);
    if (mode !== undefined) setSelectedMode(mode);
  }, [lobbyHash, detectedMode, recommendedMode]);

  const players = lobby?.players;
  const { team0, team1, blue, red, probability } = useMemo(() => {
    const list = players ?? [];
    const t0 = list.filter((p) => p.team === 0);
    const t1 = list.filter((p) => p.team === 1);
    const b = teamAverageMmr(t0, selectedMode);
    const r = teamAverageMmr(t1, selectedMode);
    return { team0: t0, team1: t1, blue: b, red: r, probability: team0WinProb(b, r) };
  }, [players, selectedMode]);

  const scoutLatest = async () => {
    setScouting(true);
    try {
      await actions.scoutRecentReplay(null);
    } finally {
      setScouting(false);
    }
  };

  const browse = async () => {
    let picked: string | string[] | null;
    try {
      picked = await openDialog({
        multiple: false,
        filters: [{ name: "Heroes of the Storm Replay", extensions: ["StormReplay"] }],
        title: "Select a .StormReplay file to scout its 10-player lobby",
      });
    } catch (e) {
      actions.toast("error", failureText("Could not open file picker: ", e));
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (typeof path !== "string") return;
    setScouting(true);
    try {
      await actions.scoutRecentReplay(path);
    } finally {
      setScouting(false);
    }
  };

  const retry = async () => {
    setRetrying(true);
    try {
      await actions.retryActiveLobby();
    } finally {
      setRetrying(false);
    }
  };

  const enableScout = () => {
    if (!config) return;
    void actions.saveConfig({ ...config, lobby_scout_enabled: true, lobby_scout_notice_dismissed: true });
  };

  const lookupBusy = scouting || lobby?.loading === true;
  const bothAverages = blue !== undefined && red !== undefined;

  return (
    <div className="h-full animate-fade-in overflow-y-auto p-5" data-testid="live-scout-page">
      <div className="mx-auto flex max-w-5xl flex-col gap-4">
        <div className="flex flex-wrap items-start gap-4">
          <div className="min-w-0 flex-1">
            <div className="flex flex-wrap items-center gap-2">
              <Radar size={20} className="text-accent-hover" />
              <h1 className="text-xl font-bold text-text-primary">Live Lobby Scout</h1>
              {lobby && (
                <>
                  {lobby.source === "live" ? (
                    <span className="flex animate-fade-in items-center gap-1.5 rounded-full border border-emerald-400/40 bg-emerald-500/15 px-2 py-0.5 text-[10px] font-bold text-emerald-300">
                      <span className={`h-1.5 w-1.5 rounded-full bg-emerald-400 ${livePulsing ? "animate-pulse" : ""}`} />
                      LIVE LOADING SCREEN
                    </span>
                  ) : (
                    <span className="flex animate-fade-in items-center gap-1.5 rounded-full border border-accent/40 bg-accent/15 px-2 py-0.5 text-[10px] font-bold text-accent-hover">
                      <span className="h-1.5 w-1.5 rounded-full bg-accent-hover" />
                      REPLAY LOBBY PREVIEW
                    </span>
                  )}
                  <span className="rounded-full border border-border bg-bg-secondary px-2 py-0.5 text-[10px] font-bold text-text-secondary">
                    {lobbyRegion(lobby.region).code}
                  </span>
                  {lobby.detectedMode && (
                    <span title="Detected game mode" className="rounded-full border border-accent/40 bg-accent/15 px-2 py-0.5 text-[10px] text-accent-hover">
                      {lobby.detectedMode}
                    </span>
                  )}
                  {lobby.gameMap && (
                    <span title="Detected battleground" className="rounded-full border border-border bg-bg-secondary px-2 py-0.5 text-[10px] text-text-secondary">
                      {lobby.gameMap}
                    </span>
                  )}
                </>
              )}
            </div>
            <p className="mt-1 text-xs text-text-muted">
              Automatically detects <Code>{LOBBY_FILE}</Code> when a match starts and scouts all 10 players' MMR, premade
              stacks, and signature heroes.
            </p>
          </div>
          <div className="flex shrink-0 gap-2">
            <button
              type="button"
              className={secondary}
              disabled={lookupBusy}
              title="Scout the 10-player lobby from your most recent .StormReplay file"
              onClick={() => void scoutLatest()}
            >
              {lookupBusy ? <Spinner size={14} /> : <RefreshCw size={14} />}
              Scout Latest Replay
            </button>
            <button
              type="button"
              className={secondary}
              disabled={scouting}
              title="Choose a specific .StormReplay file to scout"
              onClick={() => void browse()}
            >
              <FolderSearch size={14} />
              Browse…
            </button>
          </div>
        </div>

        {lobby ? (
          <>
            <div className="glass-card flex flex-wrap items-center gap-4 rounded-xl p-3">
              <div role="tablist" aria-label="Rating mode" className="flex flex-wrap gap-1.5">
                {RATING_MODES.map((mode) => (
                  <button
                    key={mode}
                    type="button"
                    role="tab"
                    aria-selected={mode === selectedMode}
                    className={`rounded-md px-3 py-1 text-xs font-medium ${
                      mode === selectedMode
                        ? "bg-accent text-white shadow-[0_0_10px_var(--color-accent-glow)]"
                        : "bg-bg-secondary text-text-secondary hover:bg-bg-hover"
                    }`}
                    onClick={() => setSelectedMode(mode)}
                  >
                    {mode}
                  </button>
                ))}
              </div>
              {bothAverages ? (
                <div className="ml-auto flex items-center gap-2 text-xs tabular-nums" data-testid="win-probability">
                  <span className="text-cyan-300">
                    Blue {probability}% ({grouped(blue)} MMR)
                  </span>
                  <div
                    className="h-2 w-28 overflow-hidden rounded-full bg-rose-500/35"
                    title={`Estimated Win Probability: Blue ${probability}% vs Red ${100 - probability}%`}
                  >
                    <div className="h-full rounded-full bg-cyan-400 transition-[width] duration-300" style={{ width: `${probability}%` }} />
                  </div>
                  <span className="text-rose-400">
                    Red {100 - probability}% ({grouped(red)} MMR)
                  </span>
                </div>
              ) : (
                <span className="ml-auto text-xs text-text-muted">Click any BattleTag to open their full Tarvix profile</span>
              )}
            </div>

            {lobby.error && (
              <div role="alert" className="flex items-center gap-3 rounded-xl border border-error/40 bg-error/10 px-3 py-2 text-xs text-error">
                <TriangleAlert size={16} className="shrink-0" />
                <span className="flex-1">{lobby.error} — showing offline lobby roster and premade party stacks.</span>
                <button
                  type="button"
                  className="flex shrink-0 items-center gap-1.5 rounded-md border border-error/40 px-2.5 py-1 text-xs font-medium hover:bg-error/20 disabled:opacity-50"
                  disabled={retrying || lobby.loading}
                  onClick={() => void retry()}
                >
                  {retrying || lobby.loading ? <Spinner size={14} /> : <RefreshCw size={14} />}
                  Retry Lookup
                </button>
              </div>
            )}

            <TeamRosterTable team={0} players={team0} selectedMode={selectedMode} average={blue} region={lobby.region} loading={lobby.loading} />
            <TeamRosterTable team={1} players={team1} selectedMode={selectedMode} average={red} region={lobby.region} loading={lobby.loading} />
          </>
        ) : (
          <div className="glass-card flex flex-col items-center gap-3 rounded-xl px-6 py-10 text-center">
            <div className="flex h-14 w-14 items-center justify-center rounded-full bg-accent/15 text-accent-hover">
              <Radar size={28} />
            </div>
            {config?.lobby_scout_enabled ? (
              <>
                <h2 className="text-base font-semibold text-text-primary">Waiting for a Match Loading Screen…</h2>
                <p className="max-w-xl text-xs text-text-secondary">
                  As soon as you enter a Heroes of the Storm loading screen, Tarvix will automatically extract all 10
                  BattleTags and premade party stacks from <Code>{LOBBY_FILE}</Code>.
                </p>
                <p className="max-w-xl text-[11px] wrap-anywhere text-text-muted" data-testid="lobby-watch-text">
                  Watching <WatchedFolders folders={lobbyFolders} />. Each check also searches the temporary folder
                  of each Wine or Proton prefix in play: the running game&apos;s, the replay folder&apos;s,{" "}
                  <Code>$WINEPREFIX</Code>, <Code>~/.wine</Code>, and those of Steam (also Flatpak and Snap), Lutris
                  and Bottles.
                </p>
                <div className="flex gap-2">
                  <PreviewButtons previewClass={primary} scouting={scouting} onPreview={scoutLatest} onBrowse={browse} />
                </div>
              </>
            ) : (
              <>
                <h2 className="text-base font-semibold text-text-primary">Live Lobby Scout is Opt-In</h2>
                <p className="max-w-xl text-xs text-text-secondary">
                  When enabled, Live Lobby Scout watches <WatchedFolders folders={lobbyFolders} /> for{" "}
                  <Code>{LOBBY_FILE}</Code> and sends the 10 lobby BattleTags to{" "}
                  <Code>{`${SITE_HOST}/api/players/lobby-scout`}</Code> so you can view MMR, premade stacks, and
                  signature heroes during the loading screen.
                </p>
                <div className="flex flex-wrap justify-center gap-2">
                  <button type="button" className={primary} onClick={enableScout}>
                    <Radar size={14} />
                    Enable Live Lobby Scout
                  </button>
                  <PreviewButtons previewClass={secondary} scouting={scouting} onPreview={scoutLatest} onBrowse={browse} />
                </div>
              </>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
