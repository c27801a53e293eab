import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, settings, type FakeShell } from "../test/fakeShell";
import { uploadResult } from "../test/fixtures";
import type { UploadResult } from "../types";
import { AppStoreProvider, useAppStore, type AppStore } from "./AppStore";

const EVENTS = [
  "replay-processed",
  "upload-success",
  "upload-error",
  "upload-progress",
  "history-changed",
  "history-cleared",
  "scan-progress",
  "scan-complete",
  "scan-cancelled",
  "watcher-status-changed",
  "config-changed",
  "update-status",
  "update-postponed",
  "lobby-updated",
];

let store: AppStore;
function Probe() {
  store = useAppStore();
  return null;
}

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function mount() {
  const view = render(
    <AppStoreProvider>
      <Probe />
    </AppStoreProvider>,
  );
  await settle();
  return view;
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const upload = (change: Partial<UploadResult>) => uploadResult({ id: "u1", fingerprint: "fp1", batch_mode: false, ...change });

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2024, 4, 1, 12));
  shell = installFakeShell();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("start-up", () => {
  it("subscribes to the fourteen events, then loads six records", async () => {
    await mount();
    expect(shell.callsOf("plugin:event|listen").map((a) => a.event)).toEqual(EVENTS);
    const loads = shell.calls.filter((c) => !c.cmd.startsWith("plugin:")).map((c) => c.cmd);
    expect(loads).toEqual([
      "get_config",
      "get_watcher_status",
      "get_upload_stats",
      "get_update_status",
      "get_active_lobby",
      "get_account_status",
    ]);
    expect(store.state.config).toEqual(settings());
    expect(store.state.watcher.directory).toBe("/replays");
  });

  it("a watcher status by event wins over the load; settings and a missing lobby do not", async () => {
    const config = deferred<unknown>();
    shell.on("get_config", () => config.promise).on("get_watcher_status", { status: "watching", directory: "/loaded" });
    await mount();
    const lobby = { lobbyHash: "h", players: [] };
    act(() => {
      shell.emit("watcher-status-changed", { status: "error", directory: null, error: "gone", dry_run: false });
      shell.emit("config-changed", settings({ lobby_scout_enabled: true }));
      shell.emit("lobby-updated", lobby);
    });
    config.resolve(settings({ lobby_scout_enabled: false }));
    await settle();
    expect(store.state.watcher.error).toBe("gone");
    expect(store.state.config?.lobby_scout_enabled).toBe(false);
    expect(store.state.lobby).toEqual(lobby);
  });

  it("a scan the status tells of is shown, unless a scan event since the page subscribed is newer", async () => {
    const running = { processed: 0, total: 4, duplicates: 0, skipped: 0, uploaded: 0, errors: 0, scanned: 0, stage: "scanning" };
    shell.on("get_watcher_status", { status: "watching", directory: "/r", error: null, dry_run: false, scan: running });
    await mount();
    expect(store.state.scan).toEqual(running);
    expect(store.state.watcher).toEqual({ status: "watching", directory: "/r", error: null, dry_run: false });
    cleanup();

    // The scan ended while the answer was on its way: the answer's scan is older than the event.
    const status = deferred<unknown>();
    shell.on("get_watcher_status", () => status.promise);
    await mount();
    act(() => shell.emit("scan-complete", { ...running, processed: 4, quota_reached: false, quota_deferred: 0 }));
    status.resolve({ status: "watching", directory: "/r", error: null, dry_run: false, scan: running });
    await settle();
    expect(store.state.scan).toBeNull();
  });

  it("a failed settings load keeps its error text until settings arrive", async () => {
    shell.fail("get_config", "Settings store is unreadable").fail("get_upload_stats", "ledger locked");
    await mount();
    expect(store.state.config).toBeNull();
    expect(store.state.configError).toBe("Settings store is unreadable");
    act(() => shell.emit("config-changed", settings()));
    expect(store.state.configError).toBeNull();
    expect(store.state.config).not.toBeNull();
  });

  it("works on with the events whose subscription succeeded", async () => {
    shell.refusedEvents.add("scan-progress");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await mount();
    expect(warn).toHaveBeenCalledWith("Failed to listen for scan-progress:", expect.anything());
    expect(shell.calls.some((c) => c.cmd === "get_config")).toBe(true);
    act(() => shell.emit("history-cleared"));
    expect(store.state.historyVersion).toBe(1);
  });

  it("releases every subscription when removed, also one that is answered later", async () => {
    shell.heldEvents.add("lobby-updated");
    const view = await mount();
    expect(shell.calls.some((c) => c.cmd === "get_config")).toBe(false);
    view.unmount();
    shell.releaseHeld();
    await settle();
    expect(shell.listeners).toHaveLength(0);
    expect(shell.callsOf("plugin:event|unlisten")).toHaveLength(14);
    expect(shell.calls.some((c) => c.cmd === "get_config")).toBe(false);
  });
});

describe("events", () => {
  it("a burst of changes costs one counter load 300 ms after its first event", async () => {
    await mount();
    await settle(300);
    const before = shell.callsOf("get_upload_stats").length;
    act(() => {
      for (let i = 0; i < 5; i++) shell.emit("history-changed");
    });
    await settle(200);
    act(() => shell.emit("history-changed"));
    await settle(99);
    expect(shell.callsOf("get_upload_stats")).toHaveLength(before);
    await settle(1);
    expect(shell.callsOf("get_upload_stats")).toHaveLength(before + 1);
    expect(store.state.historyVersion).toBe(6);
  });

  it("a single upload with a match page becomes the latest match; a batch one does not", async () => {
    await mount();
    act(() => shell.emit("upload-progress", { id: "u1", file_name: "match.StormReplay", stage: "hashing", progress: 10 }));
    expect(store.state.active.has("u1")).toBe(true);
    act(() => shell.emit("replay-processed", upload({ batch_mode: true })));
    expect(store.state.active.size).toBe(0);
    expect(store.state.latestMatch).toBeNull();
    act(() => shell.emit("upload-success", upload({ id: "u2" })));
    expect(store.state.latestMatch?.id).toBe("u2");
  });

  it("upload failures become transient errors until a retry, which clears them even when it fails", async () => {
    shell.fail("retry_failed_uploads", { reason: "ledger" });
    await mount();
    act(() => shell.emit("upload-error", upload({ tarvix_status: { type: "Error", message: "HTTP 500" } })));
    expect(store.state.transientErrors).toHaveLength(1);
    await act(() => store.actions.retryFailed());
    expect(store.state.transientErrors).toEqual([]);
    expect(store.state.toasts.map((t) => [t.kind, t.text])).toEqual([["error", 'Could not retry: {"reason":"ledger"}']]);
  });

  it("old in-flight uploads are pruned every 30 s", async () => {
    await mount();
    act(() => shell.emit("upload-progress", { id: "stuck", file_name: "s", stage: "uploading_tarvix", progress: 50 }));
    await settle(120_000);
    expect(store.state.active.has("stuck")).toBe(true);
    await settle(30_000);
    expect(store.state.active.has("stuck")).toBe(false);
  });
});

describe("actions", () => {
  it.each<[string, (s: AppStore) => Promise<unknown>, string, string]>([
    ["saveConfig", (s) => s.actions.saveConfig(settings() as never), "set_config", "Could not save settings: disk full"],
    ["startScan", (s) => s.actions.startScan(null), "scan_directory", "Could not start scan: disk full"],
    ["clearHistory", (s) => s.actions.clearHistory(), "clear_upload_history", "Could not clear history: disk full"],
    ["uploadFiles", (s) => s.actions.uploadFiles(["/x"]), "upload_paths", "disk full"],
    ["installUpdateNow", (s) => s.actions.installUpdateNow(), "install_update_now", "Could not install update: disk full"],
    ["scoutRecentReplay", (s) => s.actions.scoutRecentReplay(), "scout_recent_replay", "Could not scout replay lobby: disk full"],
    ["refreshAccount", (s) => s.actions.refreshAccount(), "get_account_status", "Could not refresh Tarvix account: disk full"],
    ["startPairing", (s) => s.actions.startPairing(), "start_account_pairing", "Could not start account pairing: disk full"],
  ])("%s shows the command's failure text", async (_name, call, cmd, text) => {
    await mount();
    shell.fail(cmd, new Error("disk full"));
    await act(() => call(store));
    expect(store.state.toasts.at(-1)).toMatchObject({ kind: "error", text });
    expect(store.state.accountBusy).toBe(false);
  });

  it("a failed save answers false and keeps the old settings", async () => {
    await mount();
    shell.fail("set_config", "Settings store is read-only");
    let saved: boolean | undefined;
    await act(async () => {
      saved = await store.actions.saveConfig(settings({ launch_on_startup: true }) as never);
    });
    expect(saved).toBe(false);
    expect(store.state.config?.launch_on_startup).toBe(false);
  });

  it("a toast leaves after 6000 ms and a sixth pushes out the oldest", async () => {
    await mount();
    act(() => {
      for (let i = 1; i <= 6; i++) store.actions.toast("info", `t${i}`);
    });
    expect(store.state.toasts.map((t) => t.text)).toEqual(["t2", "t3", "t4", "t5", "t6"]);
    await settle(6000);
    expect(store.state.toasts).toEqual([]);
  });

  it("a cancelled file dialog uploads nothing; one pick is sent as a list of one", async () => {
    await mount();
    shell.on("plugin:dialog|open", null);
    await act(() => store.actions.pickAndUpload());
    expect(shell.callsOf("upload_paths")).toEqual([]);
    shell.on("plugin:dialog|open", "/r/one.StormReplay").on("upload_paths", {
      processed: 1, total: 1, duplicates: 0, skipped: 0, uploaded: 1, errors: 0, quota_reached: false, quota_deferred: 0,
    });
    await act(() => store.actions.pickAndUpload());
    expect(shell.callsOf("plugin:dialog|open").at(-1)).toEqual({
      options: { multiple: true, filters: [{ name: "Heroes Replays", extensions: ["StormReplay"] }] },
    });
    expect(shell.callsOf("upload_paths")).toEqual([{ paths: ["/r/one.StormReplay"] }]);
    expect(store.state.toasts.at(-1)).toMatchObject({ kind: "success", text: "Replay uploaded to Tarvix." });
  });

  it("a failed update check becomes the error status without a toast", async () => {
    await mount();
    shell.fail("check_for_updates", "Network error");
    await act(() => store.actions.checkForUpdates());
    expect(store.state.update).toEqual({ status: "error", message: "Network error" });
    expect(store.state.toasts).toEqual([]);
  });

  it("postponing stores the answered end and names the requested hours", async () => {
    await mount();
    shell.on("postpone_update", 999);
    await act(() => store.actions.postponeUpdate(24));
    expect(store.state.updatePostponedUntil).toBe(999);
    expect(store.state.toasts.at(-1)?.text).toBe("Automatic update install postponed for 24 hours.");
  });
});

describe("pairing", () => {
  it("an expired challenge is dropped at the first tick", async () => {
    shell.on("start_account_pairing", { verifyCode: "K7Q", claimUrl: "https://www.tarvix.gg/claim", expiresAtMs: Date.now() - 1 });
    shell.on("plugin:opener|open_url", null);
    await mount();
    await act(() => store.actions.startPairing());
    expect(store.state.pairing?.verifyCode).toBe("K7Q");
    expect(shell.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://www.tarvix.gg/claim" }]);
    await settle(2500);
    expect(store.state.pairing).toBeNull();
    expect(store.state.toasts.at(-1)?.text).toBe("Pairing code expired. Start pairing again from Settings.");
  });

  it("polls until the service reports the installation paired", async () => {
    shell.on("start_account_pairing", { verifyCode: "K7Q", claimUrl: "https://x", expiresAtMs: Date.now() + 600_000 });
    shell.fail("plugin:opener|open_url", "no browser");
    await mount();
    await act(() => store.actions.startPairing());
    expect(store.state.toasts.at(-1)?.text).toBe("Could not open browser automatically. Use Re-open Browser to confirm pairing.");
    const before = shell.callsOf("get_account_status").length;
    await settle(2500);
    expect(shell.callsOf("get_account_status")).toHaveLength(before + 1);
    expect(store.state.pairing).not.toBeNull();
    shell.on("get_account_status", { paired: true, standing: "trusted" });
    await settle(2500);
    expect(store.state.pairing).toBeNull();
    expect(store.state.account?.paired).toBe(true);
    expect(store.state.toasts.at(-1)?.text).toBe("Connected to your Tarvix account.");
  });
});

describe("the keyring gate", () => {
  // A refresh asked while the keyring cannot give the install token could only fail, and would make
  // a paired installation look unpaired: like the first load it goes out once the keyring answers.
  it("an account refresh waits for the keyring's answer like the first load", async () => {
    const locked = "Keyring locked: replays wait until it is unlocked";
    shell.on("get_watcher_status", { status: "watching", directory: "/replays", error: locked, dry_run: false, keyring_wait: locked });
    await mount();
    act(() => shell.emit("upload-success", upload({})));
    await settle(600);
    expect(shell.callsOf("get_account_status")).toEqual([]);

    shell.on("get_account_status", { paired: true, standing: "trusted" });
    act(() => shell.emit("watcher-status-changed", { status: "watching", directory: "/replays", error: null, dry_run: false }));
    await settle(600);
    expect(shell.callsOf("get_account_status")).toHaveLength(1);
    expect(store.state.account?.paired).toBe(true);

    act(() => shell.emit("upload-success", upload({})));
    await settle(600);
    expect(shell.callsOf("get_account_status")).toHaveLength(2);
  });
});

describe("useAppStore", () => {
  it("outside a provider it says so", () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(() => render(<Probe />)).toThrow("useAppStore must be used inside <AppStoreProvider>");
  });
});
