import { cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, settings, type FakeShell } from "../test/fakeShell";
import { flush, renderPage } from "../test/renderApp";
import type { LocalToonFolder } from "../types";
import { SettingsPage } from "./SettingsPage";

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2024, 5, 15, 12));
  shell = installFakeShell();
});
afterEach(() => vi.useRealTimers());

async function show() {
  return renderPage(<SettingsPage />, "/settings");
}

const folder = (toonHandle: string, latestReplayMs: number, claimedOnServer = false): LocalToonFolder => ({
  toonHandle,
  region: 1,
  replayCount: 12,
  latestReplayMs,
  playerName: null,
  battletag: null,
  claimedOnServer,
});

describe("Settings", () => {
  it("shows why the settings could not be loaded", async () => {
    shell.fail("get_config", "Settings store is unreadable");
    await show();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not load settings: Settings store is unreadable");
  });

  it("an unpaired installation and a missing replay folder render without errors", async () => {
    shell.on("validate_directory", { ok: false, message: "Folder does not exist", replays_found: 0 });
    await show();
    expect(screen.getByTestId("folder-status")).toHaveTextContent("Folder does not exist");
    expect(screen.getByRole("button", { name: "Open folder" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Scan saved folder now" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Connect Tarvix Account" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Refresh Account Status" })).toBeNull();
    expect(screen.queryByText("Uploader status:")).toBeNull();
    expect(screen.getByText(/replay folders detected yet in this directory/)).toBeInTheDocument();
    expect(shell.callsOf("validate_directory")).toEqual([{ path: "/home/user/Documents/Heroes of the Storm/Accounts" }]);
  });

  it("a default folder that finds nothing says where it looked and that it is taken up once the game makes it", async () => {
    const prefixes = ["/home/user/.wine", "/home/user/.local/share/Steam/steamapps/compatdata/2000/pfx"];
    shell
      .on("validate_directory", { ok: false, message: "Folder does not exist", replays_found: 0 })
      .on("get_game_folders", { prefixes, lobby_folders: ["/tmp/Heroes of the Storm"] });
    await show();
    const note = screen.getByTestId("default-search");
    expect(note).toHaveTextContent(
      "Looked in /home/user/Documents/Heroes of the Storm/Accounts and in drive_c/users/*/Documents/Heroes of the Storm/Accounts (and My Documents) of 2 Wine or Proton prefixes: " +
        `${prefixes[0]}, ${prefixes[1]}.`,
    );
    const awaited = "The uploader keeps looking in these places every minute and takes the folder by itself once the game makes it.";
    expect(note).toHaveTextContent(awaited);
    // The folder does not exist yet: there is nothing to choose.
    expect(note).not.toHaveTextContent(/Browse|choose/);

    // No prefix at all, and a folder the user chose: said accordingly, or not at all.
    shell.on("get_game_folders", { prefixes: [], lobby_folders: [] });
    const again = await show();
    expect(within(again.container).getByTestId("default-search")).toHaveTextContent("no Wine or Proton prefix was found");
    expect(within(again.container).getByTestId("default-search")).toHaveTextContent(awaited);
    shell.on("get_config", settings({ replay_directory: "/gone" }));
    const chosen = await show();
    expect(within(chosen.container).queryByTestId("default-search")).toBeNull();
  });

  it("with the default setting, the folder shown follows the folder the watcher moves to", async () => {
    await show();
    const field = screen.getByLabelText(/Folder watched for new .StormReplay files/);
    expect(field).toHaveValue("/home/user/Documents/Heroes of the Storm/Accounts");
    const proton = "/home/user/.local/share/Steam/steamapps/compatdata/2000/pfx/drive_c/users/steamuser/Documents/Heroes of the Storm/Accounts";
    shell.on("get_default_replay_directory", proton);
    shell.emit("watcher-status-changed", { status: "watching", directory: proton, error: null, dry_run: false });
    await flush();
    expect(field).toHaveValue(proton);
    expect(shell.callsOf("validate_directory")).toContainEqual({ path: proton });
  });

  it("the watched folder deleted and made again while the page is open: the status line follows the watcher", async () => {
    const dir = "/home/user/Documents/Heroes of the Storm/Accounts";
    const watching = { status: "watching", directory: dir, error: null, dry_run: false };
    const missing = { status: "error", directory: dir, error: `Replay folder not found: ${dir}`, dry_run: false };
    shell
      .on("get_watcher_status", watching)
      .on("validate_directory", { ok: true, message: "No .StormReplay files found yet. New replays will still be picked up.", replays_found: 0 });
    await show();
    const status = screen.getByTestId("folder-status");
    expect(status).toHaveTextContent("No .StormReplay files found yet.");

    shell.on("validate_directory", { ok: false, message: "Folder does not exist", replays_found: 0 });
    shell.emit("watcher-status-changed", missing);
    await flush();
    expect(status).toHaveTextContent("Folder does not exist");
    expect(screen.getByRole("button", { name: "Open folder" })).toBeDisabled();

    // A report that leaves the watch as it was (here a daily quota) judges nothing again.
    const judged = shell.callsOf("validate_directory").length;
    shell.emit("watcher-status-changed", { ...missing, daily_quota_reset_at_ms: 1, daily_quota_message: "quota" });
    await flush();
    expect(shell.callsOf("validate_directory")).toHaveLength(judged);

    shell.on("validate_directory", { ok: true, message: null, replays_found: 3 });
    shell.emit("watcher-status-changed", watching);
    await flush();
    expect(status).toHaveTextContent("3 replays found in the default folder");
    expect(screen.getByRole("button", { name: "Open folder" })).toBeEnabled();
  });

  it("a switch keeps its old position when the save fails", async () => {
    shell.fail("set_config", "Could not write settings.json");
    await show();
    const toggle = screen.getByRole("switch", { name: "Launch on startup" });
    expect(toggle).toHaveAttribute("aria-checked", "false");
    fireEvent.click(toggle);
    await flush();
    expect(shell.callsOf("set_config")).toEqual([{ config: settings({ launch_on_startup: true }) }]);
    expect(toggle).toHaveAttribute("aria-checked", "false");
    expect(screen.getByTestId("toast")).toHaveTextContent("Could not save settings: Could not write settings.json");
  });

  it("without a tray, closing the window quits, and the page says so instead of offering a switch", async () => {
    await show();
    expect(screen.getByRole("switch", { name: "Run in background when closed" })).toBeInTheDocument();
    expect(shell.callsOf("plugin:tray|get_by_id")).toEqual([{ id: "tarvix-uploader" }]);
    cleanup();

    shell.on("plugin:tray|get_by_id", null);
    await show();
    expect(screen.queryByRole("switch", { name: "Run in background when closed" })).toBeNull();
    expect(screen.getByTestId("setting-info")).toHaveTextContent(
      /Run in background when closed.*no system tray, so closing the window quits the uploader/,
    );
    // The other switches stay.
    expect(screen.getByRole("switch", { name: "Launch on startup" })).toBeInTheDocument();
  });

  it("a tray that appears or goes while the page is open changes what closing the window is said to do", async () => {
    shell.on("plugin:tray|get_by_id", null);
    await show();
    expect(screen.getByTestId("setting-info")).toHaveTextContent(/no system tray, so closing the window quits/);

    shell.on("plugin:tray|get_by_id", "tarvix-uploader");
    shell.emit("tarvix://tray-changed");
    await flush();
    expect(screen.getByRole("switch", { name: "Run in background when closed" })).toBeInTheDocument();
    expect(screen.queryByText(/no system tray/)).toBeNull();

    shell.on("plugin:tray|get_by_id", null);
    shell.emit("tarvix://tray-changed");
    await flush();
    expect(screen.queryByRole("switch", { name: "Run in background when closed" })).toBeNull();
    expect(screen.getByTestId("setting-info")).toHaveTextContent(/no system tray/);
  });

  it("settings saved while start at login could not follow: the switch moves and that failure has its own toast", async () => {
    shell.on("set_config", { launch_on_startup_error: "Failed to update launch-on-startup: Read-only file system" });
    await show();
    const toggle = screen.getByRole("switch", { name: "Launch on startup" });
    fireEvent.click(toggle);
    await flush();
    expect(toggle).toHaveAttribute("aria-checked", "true");
    const toasts = screen.getAllByTestId("toast").map((t) => t.textContent);
    expect(toasts).toEqual([expect.stringContaining("Failed to update launch-on-startup: Read-only file system")]);
    expect(toasts.join()).not.toContain("Could not save settings");
  });

  it("a backend text that already names the failed action is shown once", async () => {
    shell
      .fail("open_logs_folder", "Could not open logs folder: no file manager")
      .fail("open_replay_folder", "Could not open replay folder: no file manager")
      .on("validate_directory", { ok: true, message: null, replays_found: 2 });
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Open logs folder" }));
    fireEvent.click(screen.getByRole("button", { name: "Open folder" }));
    await flush();
    expect(screen.getAllByTestId("toast").map((t) => t.textContent)).toEqual([
      expect.stringMatching(/^Could not open logs folder: no file manager/),
      expect.stringMatching(/^Could not open replay folder: no file manager/),
    ]);
  });

  it("a saved selection that ticks none of this folder's account folders says that nothing is uploaded", async () => {
    shell
      .on("get_config", settings({ selected_owner_toons: ["2-Hero-1-900"] }))
      .on("get_watcher_status", { status: "watching", directory: "/replays", error: null, dry_run: false, unselected_folders: 2 })
      .on("list_local_toon_folders", [folder("1-Hero-1-1", Date.now()), folder("1-Hero-1-2", Date.now())]);
    await show();
    expect(screen.getByTestId("no-folder-selected")).toHaveTextContent(
      "Nothing is uploaded: your saved selection ticks none of the 2 account folders in this replay folder.",
    );
  });

  it("turning the scout off greys out auto-switching; either way the notice is marked dismissed", async () => {
    shell.on("get_config", settings({ lobby_scout_enabled: true })).on("set_config", null);
    await show();
    const auto = screen.getByRole("switch", { name: "Auto-switch to Live Scout when a match starts" });
    expect(auto).toBeEnabled();
    fireEvent.click(screen.getByRole("switch", { name: "Enable Live Lobby Scout" }));
    await flush();
    expect(shell.callsOf("set_config").at(-1)).toEqual({
      config: settings({ lobby_scout_enabled: false, lobby_scout_notice_dismissed: true }),
    });
    expect(auto).toBeDisabled();
    expect(auto).toHaveAttribute("aria-checked", "true");
  });

  it("new folders past the limit block the save until one is unticked", async () => {
    const unclaimed = Array.from({ length: 8 }, (_, i) => folder(`2-Hero-1-${i}`, Date.now() - i * 86_400_000));
    shell
      .on("get_account_status", {
        paired: true,
        standing: "trusted",
        claimedToons: [{ handle: "1-Hero-1-1" }, { handle: "1-Hero-1-2" }, { handle: "1-Hero-1-3" }],
        maxClaimedToons: 10,
      })
      .on("list_local_toon_folders", [folder("1-Hero-1-1", Date.now(), true), ...unclaimed])
      .on("set_config", null);
    await show();
    const group = screen.getByRole("group", { name: "Qirn Account Folders" });
    expect(within(group).getByText("Uploader slots: 10 / 10")).toBeInTheDocument();
    expect(within(group).getByRole("checkbox", { name: /2-Hero-1-7/ })).not.toBeChecked();
    fireEvent.click(within(group).getByRole("checkbox", { name: /2-Hero-1-7/ }));
    expect(within(group).getByText("Uploader slots: 11 / 10")).toBeInTheDocument();
    expect(within(group).getByTestId("selection-exceeds")).toHaveTextContent(
      "Selection exceeds limit: Checking 8 new folders brings this uploader to 11 / 10 accounts. Uncheck 1 new folder to save.",
    );
    const save = within(group).getByRole("button", { name: "Save Folder Selection (9)" });
    expect(save).toBeDisabled();
    fireEvent.click(within(group).getByRole("checkbox", { name: /2-Hero-1-0/ }));
    fireEvent.click(within(group).getByRole("button", { name: "Save Folder Selection (8)" }));
    await flush();
    const sent = shell.callsOf("set_config").at(-1)?.config as { selected_owner_toons: string[] };
    expect(sent.selected_owner_toons).toEqual(["1-Hero-1-1", ...unclaimed.slice(1).map((f) => f.toonHandle)]);
    expect(screen.getByTestId("toast")).toHaveTextContent("Saved 8 Qirn account folders — scanning selected folders.");
  });

  it("paired without a primary BattleTag shows the first one; a full limit turns the accounts chip to a warning", async () => {
    shell.on("get_account_status", {
      paired: true,
      standing: "new",
      acceptedUploads: 0,
      maskedEmail: "j***@example.com",
      subscriptionStatus: "Premium",
      linkedBattletags: [
        { battletag: "First#1", region: 2, isPrimary: false },
        { battletag: "Second#2", region: 1, isPrimary: false },
      ],
      claimedToons: [],
      effectiveClaimedToonsCount: 10,
      unlinkedDiscoveredCount: 1,
    });
    await show();
    const account = screen.getByRole("region", { name: "Tarvix Account" });
    expect(within(account).getAllByText("First#1")[0]).toBeInTheDocument();
    expect(within(account).getByText("Signed in as j***@example.com")).toBeInTheDocument();
    expect(within(account).getByText("Free")).toBeInTheDocument();
    expect(within(account).getByTestId("standing-badge")).toHaveTextContent("New · Verifying • 0 accepted");
    expect(within(account).getByTestId("accounts-chip")).toHaveAttribute("data-tone", "warning");
    expect(within(account).getByText("Detected 1 unlinked BattleTag from this uploader’s replays.")).toBeInTheDocument();
    expect(within(account).getByRole("button", { name: "Refresh Account Status" })).toBeEnabled();
  });

  it("while the keyring cannot tell the token the account is not known, and the real one shows once it answers", async () => {
    const locked = "Keyring locked: replays wait until it is unlocked";
    shell
      .on("get_watcher_status", { status: "watching", directory: "/replays", error: locked, dry_run: false, keyring_wait: locked })
      .fail("get_account_status", locked)
      .fail("start_account_pairing", locked);
    await show();
    const account = screen.getByRole("region", { name: "Tarvix Account" });
    expect(within(account).getByTestId("account-keyring-wait")).toHaveTextContent(
      `${locked}Your Tarvix account is shown here once the keyring answers.`,
    );
    expect(within(account).queryByRole("button", { name: "Connect Tarvix Account" })).toBeNull();
    expect(within(account).queryByRole("button", { name: "Refresh Account Status" })).toBeNull();
    expect(shell.callsOf("get_account_status")).toEqual([]);

    // The keyring is unlocked: its answer comes as a watcher status without the wait, on this screen.
    shell.on("get_account_status", {
      paired: true,
      standing: "trusted",
      acceptedUploads: 3,
      maskedEmail: "j***@example.com",
      linkedBattletags: [{ battletag: "Tom#1", region: 2, isPrimary: true }],
      claimedToons: [],
      effectiveClaimedToonsCount: 1,
    });
    shell.emit("watcher-status-changed", { status: "watching", directory: "/replays", error: null, dry_run: false });
    await flush();
    expect(shell.callsOf("get_account_status")).toHaveLength(1);
    expect(within(account).queryByTestId("account-keyring-wait")).toBeNull();
    expect(within(account).getByText("Tom#1")).toBeInTheDocument();
    expect(within(account).getByRole("button", { name: "Disconnect" })).toBeEnabled();
    expect(within(account).queryByRole("button", { name: "Connect Tarvix Account" })).toBeNull();
  });

  it("the clear-history dialog closes before the command answers; Escape clears nothing", async () => {
    shell.on("get_upload_stats", { total: 1234, successful: 0, failed: 0, duplicates: 0, skipped: 0, today: 0 }).on("clear_upload_history", null);
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Clear history…" }));
    const dialog = screen.getByRole("dialog", { name: "Clear upload history?" });
    expect(dialog).toHaveTextContent("This removes all 1,234 history entries");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(shell.callsOf("clear_upload_history")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Clear history…" }));
    fireEvent.click(screen.getByRole("button", { name: "Clear history" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    await flush();
    expect(shell.callsOf("clear_upload_history")).toHaveLength(1);
    expect(screen.getByTestId("toast")).toHaveTextContent("History cleared. Rescanning your replay folder…");
  });
});
