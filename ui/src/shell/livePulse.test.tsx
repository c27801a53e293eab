import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PULSE_MS } from "../components/usePulse";
import { AWAY_CASES, look, mockAttention, type Away } from "../test/attention";
import { installFakeShell, settings, type FakeShell } from "../test/fakeShell";
import { flush, renderApp } from "../test/renderApp";
import { AppShell } from "./AppShell";

const WATCHER_DOTS = ["replays-watcher-pill", "sidebar-watcher", "watcher-pill"];
const liveLobby = (lobbyHash: string) => ({
  lobbyHash,
  region: 1,
  source: "live",
  recommendedMode: "ARAM",
  players: [],
  loading: false,
  error: null,
});

/** Where a pulsing dot is: the test id of the place that holds it, or of the dot itself. */
function pulsing(): string[] {
  return [...document.querySelectorAll(".animate-pulse")]
    .map((dot) => dot.closest("[data-testid]")?.getAttribute("data-testid") ?? "?")
    .sort();
}

let shell: FakeShell;
mockAttention();
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell()
    .on("get_config", settings({ lobby_scout_enabled: true }))
    .on("get_active_lobby", liveLobby("first"))
    .on("plugin:notification|is_permission_granted", true);
});
afterEach(() => {
  vi.useRealTimers();
});

/** Looks at the page or away from it, and lets the page follow. */
async function lookAndSettle(away?: Away) {
  look(away);
  await flush();
}

describe("the dots of something live", () => {
  it("pulse when it begins or changes, and rest once the pulse has run", async () => {
    await renderApp(<AppShell />);
    expect(pulsing()).toEqual(["lobby-dot", ...WATCHER_DOTS]);
    await flush(PULSE_MS - 100);
    expect(pulsing()).toEqual(["lobby-dot", ...WATCHER_DOTS]);
    await flush(100);
    expect(pulsing()).toEqual([]);

    // A new folder watched: the watcher's dots pulse again; the same lobby stays steady.
    shell.emit("watcher-status-changed", { status: "watching", directory: "/other", error: null, dry_run: false });
    await flush();
    expect(pulsing()).toEqual(WATCHER_DOTS);
    await flush(PULSE_MS);
    expect(pulsing()).toEqual([]);

    // A fault shows a steady dot; watching again pulses.
    shell.emit("watcher-status-changed", { status: "error", directory: "/other", error: "gone", dry_run: false });
    await flush();
    expect(pulsing()).toEqual([]);
    shell.emit("watcher-status-changed", { status: "watching", directory: "/other", error: null, dry_run: false });
    await flush();
    expect(pulsing()).toEqual(WATCHER_DOTS);
    await flush(PULSE_MS);

    // Another live lobby.
    shell.emit("lobby-updated", liveLobby("second"));
    await flush();
    expect(pulsing()).toEqual(["lobby-dot"]);
    await flush(PULSE_MS);
    expect(pulsing()).toEqual([]);
  });

  it("pulse together on every screen, and a screen opened after the pulse shows them steady", async () => {
    await renderApp(<AppShell />, "/lobby");
    expect(pulsing()).toEqual(["live-scout-page", "lobby-dot", "sidebar-watcher", "watcher-pill"]);
    await flush(PULSE_MS / 2);
    shell.emit("navigate", "replays");
    await flush();
    expect(pulsing()).toEqual(["lobby-dot", ...WATCHER_DOTS]);
    await flush(PULSE_MS / 2);
    expect(pulsing()).toEqual([]);
    for (const target of ["lobby", "replays"]) {
      shell.emit("navigate", target);
      await flush();
      expect(pulsing()).toEqual([]);
    }
  });

  it.each(AWAY_CASES)("do not pulse while the page is $name, and pulse in full once it is looked at", async ({ away }) => {
    look(away);
    await renderApp(<AppShell />);
    await flush(3 * PULSE_MS);
    expect(pulsing()).toEqual([]);

    await lookAndSettle();
    expect(pulsing()).toEqual(["lobby-dot", ...WATCHER_DOTS]);
    // Looked away in the middle of the pulse: it stops at once and is owed again.
    await flush(PULSE_MS / 2);
    await lookAndSettle(away);
    expect(pulsing()).toEqual([]);
    await flush(3 * PULSE_MS);
    await lookAndSettle();
    await flush(PULSE_MS - 100);
    expect(pulsing()).toEqual(["lobby-dot", ...WATCHER_DOTS]);
    await flush(100);
    expect(pulsing()).toEqual([]);

    // Having rested, leaving and coming back starts nothing.
    await lookAndSettle(away);
    await lookAndSettle();
    expect(pulsing()).toEqual([]);
  });
});
