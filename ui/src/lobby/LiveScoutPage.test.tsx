import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, settings, type FakeShell } from "../test/fakeShell";
import { flush, renderPage } from "../test/renderApp";
import type { ActiveLobby, LobbyPlayerScout } from "../types";
import { LiveScoutPage } from "./LiveScoutPage";

const rated = (slot: number, team: number, mmr: number): LobbyPlayerScout => ({
  slot,
  team,
  battletag: `P${slot}#${1000 + slot}`,
  partyId: slot < 3 ? "party-1" : null,
  partySize: slot < 3 ? 3 : 0,
  hero: slot === 0 ? "Muradin" : undefined,
  gamesPlayed: 100,
  wins: 55,
  losses: 45,
  winRate: 55,
  ratingsByMode: {
    "Storm League": { mmr, leagueTier: "diamond", isCalibrating: slot === 1, gamesPlayed: 120, winRate: 54.5, topHeroes: [] },
  },
  topHeroes: [],
});

const lobby = (players: LobbyPlayerScout[], change: Partial<ActiveLobby> = {}): ActiveLobby => ({
  lobbyHash: "h1",
  region: 2,
  source: "live",
  recommendedMode: "Storm League",
  players,
  loading: false,
  error: null,
  ...change,
});

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
});
afterEach(() => vi.useRealTimers());

async function show() {
  return renderPage(<LiveScoutPage />, "/lobby");
}

describe("Live Scout", () => {
  it("shows both teams, their averages and Blue's chance", async () => {
    const players = [0, 1, 2, 3, 4].map((s) => rated(s, 0, 2450)).concat([5, 6, 7, 8, 9].map((s) => rated(s, 1, 2350)));
    shell.on("get_active_lobby", lobby(players));
    await show();
    expect(screen.getByTestId("win-probability")).toHaveTextContent("Blue 64% (2,450 MMR)");
    expect(screen.getByTestId("win-probability")).toHaveTextContent("Red 36% (2,350 MMR)");
    expect(screen.getByTestId("team-0-average")).toHaveTextContent("2,450");
    const blue = screen.getByTestId("team-0");
    expect(within(blue).getAllByTestId("player-row")).toHaveLength(5);
    expect(within(blue).getAllByText("Party A • 3")).toHaveLength(3);
    expect(within(blue).getAllByText("54.5%")).toHaveLength(5);
    expect(within(blue).getByTitle("Picked hero: Muradin")).toBeInTheDocument();
    expect(screen.getByText("LIVE LOADING SCREEN")).toBeInTheDocument();
    expect(screen.getByText("EU")).toBeInTheDocument();
  });

  it("a lobby with missing players and missing fields renders without ratings", async () => {
    const sparse: LobbyPlayerScout[] = [
      { slot: 0, team: 0, battletag: "<img src=x onerror=alert(1)>", partyId: "party-9", partySize: 2, gamesPlayed: 0, wins: 0, losses: 0, winRate: null },
      { slot: 1, team: 0, battletag: "NoHash", partyId: null, partySize: 1, gamesPlayed: 0, wins: 0, losses: 0, winRate: null, ratingsByMode: null, topHeroes: null },
      { slot: 7, team: 7, battletag: "Observer#1", partyId: null, partySize: 0, gamesPlayed: 0, wins: 0, losses: 0, winRate: null },
    ];
    shell.on("get_active_lobby", lobby(sparse, { region: 42, source: "replay", error: "Network error contacting Tarvix: timeout" }));
    const view = await show();
    expect(screen.getByText("REPLAY LOBBY PREVIEW")).toBeInTheDocument();
    expect(screen.getByText("NA")).toBeInTheDocument();
    expect(screen.getByText("Click any BattleTag to open their full Tarvix profile")).toBeInTheDocument();
    expect(screen.getByTestId("team-1-average")).toHaveTextContent("—");
    expect(within(screen.getByTestId("team-1")).queryAllByTestId("player-row")).toHaveLength(0);
    expect(screen.queryByText("Observer")).toBeNull();
    expect(screen.getAllByText("Unranked")).toHaveLength(2);
    expect(screen.getAllByText("No games")).toHaveLength(2);
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeInTheDocument();
    expect(view.container.querySelector("table img")).toBeNull();
    expect(screen.queryByText(/Party/)).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Network error contacting Tarvix: timeout — showing offline lobby roster and premade party stacks.",
    );
  });

  it("opens a player's profile through the opener with the region's slug", async () => {
    shell.on("get_active_lobby", lobby([rated(0, 0, 2000)], { region: 3 })).on("plugin:opener|open_url", null);
    await show();
    fireEvent.click(screen.getByTitle("Open P0#1000 on Tarvix"));
    await flush();
    expect(shell.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://www.tarvix.gg/players/kr/P0%231000" }]);
  });

  it("without a lobby and with the scout off it offers to enable it, naming the folders it would watch", async () => {
    const inPrefix = "/home/user/.wine/drive_c/users/user/AppData/Local/Temp/Heroes of the Storm";
    shell.on("get_game_folders", { prefixes: ["/home/user/.wine"], lobby_folders: [inPrefix, "/tmp/Heroes of the Storm"] });
    await show();
    expect(screen.getByText("Live Lobby Scout is Opt-In")).toBeInTheDocument();
    expect(screen.getByTestId("lobby-folders")).toHaveTextContent(`${inPrefix} and /tmp/Heroes of the Storm`);
    shell.on("set_config", null);
    fireEvent.click(screen.getByRole("button", { name: "Enable Live Lobby Scout" }));
    await flush();
    expect(shell.callsOf("set_config")).toEqual([
      { config: settings({ lobby_scout_enabled: true, lobby_scout_notice_dismissed: true }) },
    ]);
    expect(screen.getByText("Waiting for a Match Loading Screen…")).toBeInTheDocument();
    expect(screen.getByTestId("lobby-folders")).toHaveTextContent(inPrefix);
    // Beyond the folders found so far, it names every kind of prefix each check searches.
    const watchText = screen.getByTestId("lobby-watch-text").textContent ?? "";
    for (const kind of ["the running game's", "the replay folder's", "$WINEPREFIX", "~/.wine", "Steam", "Flatpak", "Snap", "Lutris", "Bottles"]) {
      expect(watchText).toContain(kind);
    }
    expect(shell.callsOf("get_game_folders")).toHaveLength(2);  // asked again once the scout is on
  });

  it("a failed scout shows the command's text and leaves the buttons usable", async () => {
    shell.fail("scout_recent_replay", "No .StormReplay files found in your replay folder yet");
    await show();
    const button = screen.getByRole("button", { name: "Preview with Latest Replay" });
    fireEvent.click(button);
    await flush();
    expect(screen.getByTestId("toast")).toHaveTextContent(
      "Could not scout replay lobby: No .StormReplay files found in your replay folder yet",
    );
    expect(button).toBeEnabled();
    expect(shell.callsOf("scout_recent_replay")).toEqual([{ filePath: null }]);
  });
});
