import { fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DRAG_EVENTS, UNUSABLE_PATHS_EVENT } from "../bridge/events";
import { installFakeShell, settings, type FakeShell } from "../test/fakeShell";
import { replayFile } from "../test/fixtures";
import { currentPath, flush, renderApp } from "../test/renderApp";
import type { UploadResult } from "../types";
import { AppShell } from "./AppShell";

const success = (id: string, change: Partial<UploadResult> = {}) => replayFile(id, { batch_mode: false, ...change });

let shell: FakeShell;
let shown: Array<[string, string | undefined]>;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2024, 4, 1, 12));
  shell = installFakeShell();
  shown = [];
  class PageNotification {
    static permission = "granted";
    static requestPermission = async () => "granted";
    constructor(title: string, options?: NotificationOptions) {
      shown.push([title, options?.body]);
    }
  }
  vi.stubGlobal("Notification", PageNotification);
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("upload notifications", () => {
  it("successes less than 1000 ms apart are announced together", async () => {
    await renderApp(<AppShell />);
    for (const id of ["a", "b", "c"]) {
      shell.emit("upload-success", success(id));
      await flush(400);
    }
    expect(shown).toEqual([]);
    shell.emit("upload-success", success("dup", { tarvix_status: { type: "Duplicate" } }));
    shell.emit("upload-success", success("batch", { batch_mode: true }));
    await flush(600);
    expect(shown).toEqual([["Replays Uploaded", "Successfully uploaded 3 replays."]]);
  });

  it("nothing is announced while the switch is off", async () => {
    shell.on("get_config", settings({ desktop_notifications: false }));
    await renderApp(<AppShell />);
    shell.emit("upload-success", success("a"));
    shell.emit("scan-complete", { processed: 1, total: 1, duplicates: 0, skipped: 0, uploaded: 1, errors: 0, quota_reached: false, quota_deferred: 0 });
    await flush(2000);
    expect(shown).toEqual([]);
  });

  it("a blocked permission is told once the switch is on", async () => {
    class Blocked {
      static permission = "default";
      static requestPermission = async () => "denied";
    }
    vi.stubGlobal("Notification", Blocked);
    shell.on("plugin:notification|is_permission_granted", false);
    await renderApp(<AppShell />);
    await flush();
    expect(screen.getByTestId("toast")).toHaveTextContent("Desktop notifications are blocked by the system.");
  });
});

describe("drop to upload", () => {
  it("shows the overlay while dragging and uploads what is dropped from any screen", async () => {
    shell.on("upload_paths", { processed: 2, total: 2, duplicates: 1, skipped: 0, uploaded: 1, errors: 0, quota_reached: false, quota_deferred: 0 });
    await renderApp(<AppShell />, "/settings");
    shell.emit(DRAG_EVENTS.enter, { paths: ["/r/a.StormReplay"], position: { x: 1, y: 1 } });
    await flush();
    expect(screen.getByTestId("drop-overlay")).toHaveTextContent("Drop .StormReplay files or folders to upload");
    shell.emit(DRAG_EVENTS.drop, { paths: ["/r/a.StormReplay", "/r/folder"], position: { x: 1, y: 1 } });
    await flush();
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    expect(currentPath).toBe("/");
    expect(shell.callsOf("upload_paths")).toEqual([{ paths: ["/r/a.StormReplay", "/r/folder"] }]);
    expect(screen.getByTestId("toast")).toHaveTextContent("Processed 2 replays (1 uploaded, 1 duplicate).");
  });

  it("a dropped name the shell could not pass on is named while the others upload", async () => {
    shell.on("upload_paths", { processed: 1, total: 1, duplicates: 0, skipped: 0, uploaded: 1, errors: 0, quota_reached: false, quota_deferred: 0 });
    await renderApp(<AppShell />);
    shell.emit(DRAG_EVENTS.over, { position: { x: 1, y: 1 } });
    await flush();
    shell.emit(DRAG_EVENTS.drop, { paths: ["/r/a.StormReplay"], position: { x: 1, y: 1 } });
    shell.emit(UNUSABLE_PATHS_EVENT, { names: ["/r/caf\uFFFD.StormReplay"] });
    await flush();
    expect(screen.queryByTestId("drop-overlay")).toBeNull();
    expect(shell.callsOf("upload_paths")).toEqual([{ paths: ["/r/a.StormReplay"] }]);
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual(
      expect.arrayContaining([
        expect.stringContaining('Cannot use "/r/caf\uFFFD.StormReplay": its name is not valid UTF-8. Rename it and try again.'),
        expect.stringContaining("Replay uploaded to Tarvix."),
      ]),
    );
  });
});

describe("frame", () => {
  it("follows the backend's navigation events", async () => {
    await renderApp(<AppShell />, "/nowhere");
    expect(currentPath).toBe("/");
    shell.emit("navigate", "settings");
    await flush();
    expect(currentPath).toBe("/settings");
    shell.emit("navigate", "history");
    await flush();
    expect(currentPath).toBe("/");
  });

  it("a lobby navigation waits while the window is hidden and happens once when it is shown", async () => {
    let hidden = true;
    vi.spyOn(document, "hidden", "get").mockImplementation(() => hidden);
    await renderApp(<AppShell />);
    shell.emit("navigate-to-lobby");
    shell.emit("navigate-to-lobby");
    await flush();
    expect(currentPath).toBe("/");
    hidden = false;
    fireEvent(document, new Event("visibilitychange"));
    await flush();
    expect(currentPath).toBe("/lobby");
  });

  it("the top bar shows the watcher, the ready update and today's count", async () => {
    shell
      .on("get_watcher_status", { status: "blocked", directory: "/r", error: null, dry_run: true })
      .on("get_update_status", { status: "ready", version: "0.7.0", waiting_on: { reason: "quiet-period", remaining_secs: 30 } })
      .on("get_upload_stats", { total: 9, successful: 5, failed: 0, duplicates: 0, skipped: 0, today: 1234 });
    await renderApp(<AppShell />);
    expect(screen.getByTestId("watcher-pill")).toHaveTextContent("Uploader blocked");
    expect(screen.getByTestId("sidebar-watcher")).toHaveTextContent("Watcher blocked");
    expect(screen.getByTestId("update-chip")).toHaveTextContent("Update v0.7.0 installs in < 1 min");
    expect(screen.getByTestId("update-chip")).toHaveAttribute("title", "Installs automatically once idle (< 1 min remaining).");
    expect(screen.getByRole("button", { name: "Postpone 24 h" })).toBeInTheDocument();
    expect(screen.getByTestId("daily-counter")).toHaveTextContent("Uploaded today:1,234");
    expect(screen.getByTestId("daily-counter")).toHaveAttribute("data-highlighted", "true");
    await flush(2000);
    expect(screen.getByTestId("daily-counter")).toHaveAttribute("data-highlighted", "false");
    expect(screen.getByText("Dry Run • Mock Server")).toBeInTheDocument();
  });

  it("a dry run's downloaded update offers no install and nothing to postpone, in the top bar or in Settings", async () => {
    shell
      .on("get_watcher_status", { status: "watching", directory: "/r", error: null, dry_run: true })
      .on("get_update_status", { status: "ready", version: "0.7.0", waiting_on: { reason: "dry-run" } });
    await renderApp(<AppShell />, "/settings");
    expect(screen.getByTestId("update-chip")).toHaveTextContent("Update v0.7.0 ready (dry run)");
    expect(screen.getByTestId("update-status-text")).toHaveTextContent("It is not installed in a dry run.");
    expect(screen.queryByRole("button", { name: "Postpone 24 h" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Install & restart now" })).toBeNull();
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeInTheDocument();
  });

  // Every place that shows the watcher's state tells the same state: a fault beside a running
  // watcher warns everywhere, and a replay folder that is a file reads as the watcher says it.
  const LOCKED = "Keyring locked: replays wait until it is unlocked";
  const ASKING = "Asking the keyring for the install token";
  const DOT: Record<string, string> = { starting: ".bg-text-muted", watching: ".bg-success", warning: ".bg-warning", error: ".bg-error" };
  it.each<{
    name: string;
    watcher: { status: string; directory: string | null; error: string | null; keyring_wait?: string };
    tone: string;
    topBar: string;
    sidebar: string;
    pill?: string;
    empty: string | null;
  }>([
    {
      name: "outcomes that cannot be saved",
      watcher: { status: "watching", directory: "/r", error: "Replay outcomes cannot be saved: database or disk is full" },
      tone: "warning",
      topBar: "Replay outcomes cannot be saved: database or disk is full",
      sidebar: "Watcher warning",
      empty: null,
    },
    {
      name: "a replay file as the replay folder",
      watcher: { status: "error", directory: "/r/x.StormReplay", error: "Not a folder: /r/x.StormReplay" },
      tone: "error",
      topBar: "Not a folder: /r/x.StormReplay",
      sidebar: "Watcher error",
      empty: "Not a folder: /r/x.StormReplay",
    },
    {
      name: "an error with no text",
      watcher: { status: "error", directory: null, error: null },
      tone: "error",
      topBar: "Watcher error",
      sidebar: "Watcher error",
      empty: "No replay folder found",
    },
    {
      name: "watching",
      watcher: { status: "watching", directory: "/r", error: null },
      tone: "watching",
      topBar: "Watching for replays…",
      sidebar: "Watcher active",
      pill: "Watcher: Watching",
      empty: null,
    },
    {
      // Replays are held while the keyring cannot give the install token: the wait is told, not
      // a fault of the watcher.
      name: "the keyring's wait",
      watcher: { status: "watching", directory: "/r", error: LOCKED, keyring_wait: LOCKED },
      tone: "warning",
      topBar: LOCKED,
      sidebar: "Replays wait for keyring",
      empty: null,
    },
    {
      // The keyring has not answered its first ask yet (a frozen one takes seconds to be given
      // up on): the backend tells the wait but no error, and replays wait all the same.
      name: "the keyring's first ask",
      watcher: { status: "watching", directory: "/r", error: null, keyring_wait: ASKING },
      tone: "warning",
      topBar: ASKING,
      sidebar: "Replays wait for keyring",
      empty: null,
    },
    {
      name: "a watcher that has not started yet",
      watcher: { status: "error", directory: null, error: "Watcher not started" },
      tone: "starting",
      topBar: "Starting…",
      sidebar: "Watcher starting",
      pill: "Watcher: Starting",
      empty: null,
    },
  ])("with $name the top bar, the sidebar and the Replays screen agree", async ({ watcher, tone, topBar, sidebar, pill: pillText, empty }) => {
    shell.on("get_watcher_status", { ...watcher, dry_run: false });
    await renderApp(<AppShell />);
    await flush(150);
    const pill = screen.getByTestId("replays-watcher-pill");
    for (const place of [screen.getByTestId("watcher-pill"), screen.getByTestId("sidebar-watcher"), pill]) {
      expect(place).toHaveAttribute("data-tone", tone);
    }
    expect(screen.getByTestId("watcher-pill")).toHaveTextContent(topBar);
    expect(screen.getByTestId("sidebar-watcher")).toHaveTextContent(sidebar);
    expect(pill).toHaveTextContent(pillText ?? topBar);
    for (const place of [screen.getByTestId("watcher-pill"), screen.getByTestId("sidebar-watcher"), pill]) {
      if (tone !== "watching") expect(place).not.toHaveTextContent(/Watching|active/);
      expect(place.querySelector(DOT[tone])).not.toBeNull();
    }
    if (empty === null) expect(screen.queryByTestId("no-replay-folder")).toBeNull();
    else expect(screen.getByTestId("no-replay-folder")).toHaveTextContent(empty);
    // The account waits for the keyring exactly while the watcher's places say replays wait.
    const accountWaits = screen.getByTestId("sidebar-account").textContent === "Waiting for keyring";
    expect(accountWaits).toBe(sidebar === "Replays wait for keyring");
  });

  // Until the backend's first watcher status arrives nothing is known of the folder: no place says
  // it is watched, nor shows the green dot, and the real state (a missing folder) replaces it.
  it("before the first watcher status every place says the uploader is starting", async () => {
    let answer!: (status: unknown) => void;
    shell.on("get_watcher_status", () => new Promise((resolve) => (answer = resolve)));
    await renderApp(<AppShell />);
    const places = () => [screen.getByTestId("watcher-pill"), screen.getByTestId("sidebar-watcher"), screen.getByTestId("replays-watcher-pill")];
    expect(places().map((p) => p.textContent)).toEqual(["Starting…", "Watcher starting", "Watcher: Starting"]);
    for (const place of places()) {
      expect(place).toHaveAttribute("data-tone", "starting");
      expect(place.querySelector(".bg-text-muted")).not.toBeNull();
      expect(place.querySelector(".bg-success")).toBeNull();
    }
    answer({ status: "error", directory: "/gone", error: "Replay folder not found: /gone", dry_run: false });
    await flush();
    for (const place of places()) expect(place).toHaveAttribute("data-tone", "error");
    expect(screen.getByTestId("watcher-pill")).toHaveTextContent("Replay folder not found: /gone");
  });

  // While the keyring has not answered, whether this installation is paired is not known: the
  // sidebar says so, as Settings does, and shows the paired account once the keyring answers.
  it("the sidebar's account button waits for the keyring like Settings", async () => {
    shell
      .on("get_watcher_status", { status: "watching", directory: "/r", error: LOCKED, dry_run: false, keyring_wait: LOCKED })
      .on("get_account_status", { paired: true, linkedBattletags: [{ battletag: "Tom#1", region: 2, isPrimary: true }] });
    await renderApp(<AppShell />);
    const button = screen.getByTestId("sidebar-account");
    expect(button).toHaveTextContent("Waiting for keyring");
    expect(button).toHaveAttribute("title", LOCKED);
    expect(screen.queryByText("Connect Account")).toBeNull();
    expect(shell.callsOf("get_account_status")).toEqual([]);

    shell.emit("watcher-status-changed", { status: "watching", directory: "/r", error: null, dry_run: false });
    await flush();
    expect(screen.getByTestId("sidebar-account")).toHaveTextContent("Tom#1");
    expect(screen.getByTestId("sidebar-watcher")).toHaveTextContent("Watcher active");
  });

  it("the sidebar's account button follows the pairing state", async () => {
    shell
      .on("get_account_status", { paired: true, linkedBattletags: [], unlinkedDiscoveredCount: 3 })
      .on("get_active_lobby", { lobbyHash: "h", region: 1, source: "live", recommendedMode: "ARAM", players: [], loading: false, error: null });
    await renderApp(<AppShell />);
    expect(screen.getByRole("button", { name: "Link BattleTag — open Tarvix Profile" })).toHaveTextContent("+3");
    expect(screen.getByTestId("lobby-dot")).toHaveAttribute("title", "Live match lobby detected");
    expect(screen.getByRole("link", { name: "Replays" })).toHaveAttribute("aria-current", "page");
  });
});
