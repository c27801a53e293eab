import { ExternalLink, Shield, Swords, Users } from "lucide-react";
import { useId } from "react";
import { openQuietly } from "../bridge/services";
import { Spinner } from "../components/Spinner";
import { grouped } from "../store/format";
import type { LobbyPlayerScout } from "../types";
import {
  heroTooltip,
  leagueTierLabel,
  leagueTierStyle,
  partyStyle,
  playerProfileUrl,
  ratingForMode,
  winRateStyle,
} from "./scout";

export interface TeamRosterTableProps {
  team: 0 | 1;
  players: LobbyPlayerScout[];
  selectedMode: string;
  /** The team's average rating in the selected mode; undefined while none is known. */
  average: number | undefined;
  region: number;
  loading: boolean;
}

function PlayerCell({ player, region }: { player: LobbyPlayerScout; region: number }) {
  const hash = player.battletag.indexOf("#");
  const name = hash >= 0 ? player.battletag.slice(0, hash) : player.battletag;
  const number = hash >= 0 ? player.battletag.slice(hash + 1) : null;
  const party = partyStyle(player.partyId);
  return (
    <div className="flex flex-wrap items-center gap-1.5">
      {/* The number goes under a name that leaves it no room; a name too long for the column
          itself ends in an ellipsis, and the button's title holds the BattleTag whole. */}
      <button
        type="button"
        title={`Open ${player.battletag} on Tarvix`}
        className="group flex max-w-full min-w-0 flex-wrap items-center gap-x-0.5 text-left hover:text-accent-hover"
        onClick={() => openQuietly(playerProfileUrl(player.battletag, region), "Failed to open player profile:")}
      >
        <span className="max-w-full min-w-0 truncate font-bold text-text-primary group-hover:text-accent-hover">{name}</span>
        {number !== null && <span className="shrink-0 text-[10px] text-text-muted">#{number}</span>}
        <ExternalLink size={10} className="ml-0.5 hidden shrink-0 text-text-muted group-hover:inline" />
      </button>
      {player.hero && (
        <span
          title={`Picked hero: ${player.hero}`}
          data-testid="hero-chip"
          className="rounded border border-border-hover bg-bg-secondary px-1.5 text-[10px] whitespace-nowrap text-text-secondary"
        >
          {player.hero}
        </span>
      )}
      {party && player.partySize >= 2 && (
        <span
          title={`Premade ${player.partySize}-player party`}
          data-testid="party-chip"
          className={`flex items-center gap-1 rounded border px-1.5 text-[10px] whitespace-nowrap ${party.className}`}
        >
          <Users size={10} />
          {party.label} • {player.partySize}
        </span>
      )}
    </div>
  );
}

function RatingCell({ player, mode, loading }: { player: LobbyPlayerScout; mode: string; loading: boolean }) {
  const r = ratingForMode(player, mode);
  const mmr = r?.mmr ?? 0;
  if (loading && !(mmr > 0)) {
    return (
      <span className="flex items-center gap-1.5 text-text-muted">
        <Spinner size={12} />
        Scouting…
      </span>
    );
  }
  if (!(mmr > 0)) return <span className="text-text-muted">Unranked</span>;
  const tier = r?.leagueTier ?? "Unranked";
  return (
    <span className="flex items-center gap-1.5">
      <span className={`rounded border px-1.5 text-[10px] font-semibold ${leagueTierStyle(tier)}`}>{leagueTierLabel(tier)}</span>
      <span className="font-bold text-text-primary tabular-nums">{grouped(mmr)}</span>
      {r?.isCalibrating && (
        <span className="text-amber-400" title="Calibrating (fewer than 15 rated games or high rating uncertainty)">
          (?)
        </span>
      )}
    </span>
  );
}

export function TeamRosterTable({ team, players, selectedMode, average, region, loading }: TeamRosterTableProps) {
  const headingId = useId();
  const blue = team === 0;
  const heading = blue ? "Team 1 • Blue" : "Team 2 • Red";
  return (
    <section className="glass-card overflow-hidden rounded-2xl" data-testid={`team-${team}`}>
      <div
        className={`flex items-center gap-2 px-4 py-2.5 ${
          blue ? "bg-gradient-to-r from-cyan-500/15 via-cyan-500/5 to-transparent" : "bg-gradient-to-r from-rose-500/15 via-rose-500/5 to-transparent"
        }`}
      >
        {blue ? <Shield size={16} className="text-cyan-400" /> : <Swords size={16} className="text-rose-400" />}
        <h2 id={headingId} className="text-xs font-bold tracking-wider text-text-primary uppercase">
          {heading}
        </h2>
        <span className="ml-auto text-xs text-text-secondary">
          Avg {selectedMode} MMR:{" "}
          <span className="font-bold text-text-primary tabular-nums" data-testid={`team-${team}-average`}>
            {average === undefined ? "—" : grouped(average)}
          </span>
        </span>
      </div>
      <div
        className="overflow-x-auto focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-accent"
        tabIndex={0}
        role="region"
        aria-labelledby={headingId}
      >
        {/* Fixed columns of the same shares in both teams' tables, so that their columns line up
            whatever each team's names and chips need. */}
        <table className="w-full min-w-[33rem] table-fixed border-collapse text-xs">
          <caption className="sr-only">
            {blue ? "Team 1 Blue" : "Team 2 Red"} player roster and {selectedMode} ratings
          </caption>
          <colgroup>
            <col />
            <col className="w-32 min-[1100px]:w-[22%]" />
            <col className="w-22 min-[1100px]:w-[13%]" />
            <col className="w-54 min-[1100px]:w-[33%]" />
          </colgroup>
          <thead className="bg-bg-secondary text-[11px] whitespace-nowrap text-text-muted uppercase">
            <tr>
              <th scope="col" className="px-2 py-2 text-left font-semibold">Player / Stack</th>
              <th scope="col" className="px-2 py-2 text-left font-semibold">{selectedMode} MMR</th>
              <th scope="col" className="px-2 py-2 text-left font-semibold">Win Rate</th>
              <th scope="col" className="px-2 py-2 text-left font-semibold">{selectedMode} Signature Heroes</th>
            </tr>
          </thead>
          <tbody>
            {players.map((player) => {
              const r = ratingForMode(player, selectedMode);
              const games = r?.gamesPlayed ?? 0;
              const rate = r?.winRate ?? 0;
              const heroes = r?.topHeroes ?? [];
              return (
                <tr key={player.slot} className="border-t border-border hover:bg-bg-hover/60" data-testid="player-row">
                  <th scope="row" className="sticky left-0 bg-bg-card/95 px-2 py-2 text-left font-normal">
                    <PlayerCell player={player} region={region} />
                  </th>
                  <td className="px-2 py-2">
                    <RatingCell player={player} mode={selectedMode} loading={loading} />
                  </td>
                  <td className="px-2 py-2 whitespace-nowrap">
                    {games > 0 ? (
                      <>
                        <span className={winRateStyle(rate, games)}>{rate.toFixed(1)}%</span>{" "}
                        <span className="text-text-muted">({games}G)</span>
                      </>
                    ) : (
                      <span className="text-text-muted">No games</span>
                    )}
                  </td>
                  <td className="px-2 py-2">
                    {heroes.length > 0 ? (
                      <div className="flex flex-wrap gap-1">
                        {heroes.map((h, i) => (
                          <span
                            key={`${h.hero}-${i}`}
                            title={heroTooltip(h, selectedMode)}
                            className="flex items-center gap-1 rounded border border-border bg-bg-secondary px-1.5 text-[10px]"
                          >
                            <span className="text-text-primary">{h.hero}</span>
                            <span className={winRateStyle(h.winRate ?? 0, h.gamesPlayed)}>{Math.round(h.winRate ?? 0)}%</span>
                            <span className="text-text-muted">{h.gamesPlayed}g</span>
                          </span>
                        ))}
                      </div>
                    ) : (
                      <span className="text-text-muted">—</span>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </div>
    </section>
  );
}
