import { act, fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PULSE_MS } from "../components/usePulse";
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
let hidden: boolean;
let focused: boolean;
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell()
    .on("get_config", settings({ lobby_scout_enabled: true }))
    .on("get_active_lobby", liveLobby("first"))
    .on("plugin:notification|is_permission_granted", true);
  hidden = false;
  focused = true;
  vi.spyOn(document, "hidden", "get").mockImplementation(() => hidden);
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
});
afterEach(() => {
  vi.useRealTimers();
});

async function look(away: { hidden?: boolean; focused?: boolean }) {
  hidden = away.hidden ?? false;
  focused = away.focused ?? true;
  act(() => {
    fireEvent(document, new Event("visibilitychange"));
    fireEvent(window, new Event(focused ? "focus" : "blur"));
  });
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

  it.each([
    { name: "hidden", away: { hidden: true, focused: false } },
    { name: "in a window without the focus", away: { focused: false } },
  ])("do not pulse while the page is $name, and pulse in full once it is looked at", async ({ away }) => {
    hidden = away.hidden ?? false;
    focused = away.focused;
    await renderApp(<AppShell />);
    await flush(3 * PULSE_MS);
    expect(pulsing()).toEqual([]);

    await look({});
    expect(pulsing()).toEqual(["lobby-dot", ...WATCHER_DOTS]);
    // Looked away in the middle of the pulse: it stops at once and is owed again.
    await flush(PULSE_MS / 2);
    await look(away);
    expect(pulsing()).toEqual([]);
    await flush(3 * PULSE_MS);
    await look({});
    await flush(PULSE_MS - 100);
    expect(pulsing()).toEqual(["lobby-dot", ...WATCHER_DOTS]);
    await flush(100);
    expect(pulsing()).toEqual([]);

    // Having rested, leaving and coming back starts nothing.
    await look(away);
    await look({});
    expect(pulsing()).toEqual([]);
  });
});
