import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeShell } from "../test/fakeShell";
import { api } from "./api";
import { DRAG_EVENTS, listen, onDragDropEvent, SubscriptionScope, type DragDropEvent } from "./events";
import { isPermissionGranted, openDialog, openUrl, requestPermission, sendNotification } from "./services";
import { invoke, setShell, SHELL_MISSING } from "./shell";

afterEach(() => vi.unstubAllGlobals());

describe("command client", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ["getConfig", () => api.getConfig(), "get_config", {}],
    ["setConfig", () => api.setConfig({ replay_directory: null } as never), "set_config", { config: { replay_directory: null } }],
    ["validateDirectory", () => api.validateDirectory("/r"), "validate_directory", { path: "/r" }],
    ["getGameFolders", () => api.getGameFolders(), "get_game_folders", {}],
    ["getHistory", () => api.getHistory({ offset: 20, limit: 20, tab: "failed", search: null }), "get_upload_history", { query: { offset: 20, limit: 20, tab: "failed", search: null } }],
    ["uploadPaths", () => api.uploadPaths(["/a", "/b"]), "upload_paths", { paths: ["/a", "/b"] }],
    ["scanDirectory", () => api.scanDirectory(null), "scan_directory", { directoryPath: null }],
    ["postponeUpdate", () => api.postponeUpdate(24), "postpone_update", { hours: 24 }],
    ["scoutRecentReplay", () => api.scoutRecentReplay(), "scout_recent_replay", { filePath: null }],
    ["listLocalToonFolders", () => api.listLocalToonFolders(), "list_local_toon_folders", { directoryPath: null }],
    ["openDialog", () => openDialog({ directory: true, title: "t" }), "plugin:dialog|open", { options: { directory: true, title: "t" } }],
    ["openUrl", () => openUrl("https://www.tarvix.gg/analytics"), "plugin:opener|open_url", { url: "https://www.tarvix.gg/analytics" }],
  ])("%s invokes %s with its argument keys", async (_name, call, cmd, args) => {
    const shell = installFakeShell().on(cmd, null);
    await call();
    expect(shell.calls.at(-1)).toEqual({ cmd, args });
  });

  it("passes a command's error text through unchanged", async () => {
    installFakeShell().fail("scan_directory", "Directory does not exist");
    await expect(api.scanDirectory("/gone")).rejects.toBe("Directory does not exist");
  });

  it("rejects, never throws, when the page runs outside the program's window", async () => {
    setShell(null);
    let pending: Promise<unknown> | undefined;
    expect(() => (pending = invoke("get_config"))).not.toThrow();
    await expect(pending).rejects.toThrow(SHELL_MISSING);
  });
});

describe("event subscriptions", () => {
  it("registers a callback, subscribes with its number and releases both sides", async () => {
    const shell = installFakeShell();
    const seen: unknown[] = [];
    const release = await listen("scan-progress", (e) => seen.push(e));
    expect(shell.callsOf("plugin:event|listen")).toEqual([{ event: "scan-progress", target: { kind: "Any" }, handler: 1 }]);
    shell.emit("scan-progress", { processed: 1 });
    expect(seen).toEqual([{ event: "scan-progress", id: 1, payload: { processed: 1 } }]);
    await release();
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([{ event: "scan-progress", eventId: 1 }]);
    shell.emit("scan-progress", { processed: 2 });
    expect(seen).toHaveLength(1);
  });

  it("a scope ignores events after disposal and releases a late subscription at once", async () => {
    const shell = installFakeShell();
    shell.heldEvents.add("late");
    const scope = new SubscriptionScope();
    const seen: unknown[] = [];
    await scope.add(listen("early", scope.guard((p) => seen.push(p))));
    const late = scope.add(listen("late", scope.guard((p) => seen.push(p))));
    scope.dispose();
    shell.emit("early", 1);
    expect(seen).toEqual([]);
    expect(shell.subscribed("early")).toBe(0);
    shell.releaseHeld();
    await late;
    expect(shell.subscribed("late")).toBe(0);
    expect(shell.callsOf("plugin:event|unlisten").map((a) => a.event)).toEqual(["early", "late"]);
  });

  it("turns the webview's four drag events into drag-and-drop records", async () => {
    const shell = installFakeShell();
    const seen: DragDropEvent[] = [];
    const release = await onDragDropEvent((e) => seen.push(e.payload));
    expect(shell.callsOf("plugin:event|listen").map((a) => [a.event, a.target])).toEqual([
      [DRAG_EVENTS.enter, { kind: "Webview", label: "main" }],
      [DRAG_EVENTS.over, { kind: "Webview", label: "main" }],
      [DRAG_EVENTS.drop, { kind: "Webview", label: "main" }],
      [DRAG_EVENTS.leave, { kind: "Webview", label: "main" }],
    ]);
    shell.emit(DRAG_EVENTS.enter, { paths: ["/a.StormReplay"], position: { x: 1, y: 2 } });
    shell.emit(DRAG_EVENTS.over, { position: { x: 3, y: 4 } });
    shell.emit(DRAG_EVENTS.drop, { paths: ["/a.StormReplay", "/dir"], position: { x: 5, y: 6 } });
    shell.emit(DRAG_EVENTS.leave, null);
    expect(seen).toEqual([
      { type: "enter", paths: ["/a.StormReplay"], position: { x: 1, y: 2 } },
      { type: "over", position: { x: 3, y: 4 } },
      { type: "drop", paths: ["/a.StormReplay", "/dir"], position: { x: 5, y: 6 } },
      { type: "leave" },
    ]);
    await release();
    expect(shell.listeners).toHaveLength(0);
  });

  it("a refused drag subscription releases the ones already made", async () => {
    const shell = installFakeShell();
    shell.refusedEvents.add(DRAG_EVENTS.drop);
    await expect(onDragDropEvent(() => undefined)).rejects.toContain("not allowed by ACL");
    await Promise.resolve();
    expect(shell.listeners).toHaveLength(0);
  });
});

describe("notifications", () => {
  function stubNotification(permission: NotificationPermission, answer: NotificationPermission = "granted") {
    const shown: Array<[string, NotificationOptions | undefined]> = [];
    class PageNotification {
      static permission = permission;
      static requestPermission = vi.fn(async () => answer);
      constructor(title: string, options?: NotificationOptions) {
        shown.push([title, options]);
      }
    }
    vi.stubGlobal("Notification", PageNotification);
    return shown;
  }

  it.each<[NotificationPermission, boolean]>([
    ["granted", true],
    ["denied", false],
  ])("a decided permission (%s) is answered without the shell", async (permission, granted) => {
    const shell = installFakeShell();
    stubNotification(permission);
    expect(await isPermissionGranted()).toBe(granted);
    expect(shell.calls).toEqual([]);
  });

  it("an undecided permission asks the shell", async () => {
    const shell = installFakeShell().on("plugin:notification|is_permission_granted", true);
    stubNotification("default");
    expect(await isPermissionGranted()).toBe(true);
    expect(shell.callsOf("plugin:notification|is_permission_granted")).toHaveLength(1);
  });

  it("shows plain text through the page's notification object", async () => {
    installFakeShell();
    const shown = stubNotification("granted", "denied");
    sendNotification({ title: "Replay Uploaded", body: "<b>Map</b> (x.StormReplay)" });
    expect(shown).toEqual([["Replay Uploaded", { body: "<b>Map</b> (x.StormReplay)" }]]);
    expect(await requestPermission()).toBe("denied");
  });

  it("without a page notification object the shell's commands carry it out", async () => {
    const shell = installFakeShell().on("plugin:notification|notify", null).on("plugin:notification|request_permission", "granted");
    vi.stubGlobal("Notification", undefined);
    sendNotification({ title: "T", body: "B" });
    expect(await requestPermission()).toBe("granted");
    expect(shell.callsOf("plugin:notification|notify")).toEqual([{ options: { title: "T", body: "B" } }]);
  });
});
