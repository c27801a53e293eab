import { fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { replayFile } from "../test/fixtures";
import { flush, renderPage } from "../test/renderApp";
import { ReplaysPage } from "./ReplaysPage";

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell();
});
afterEach(() => vi.useRealTimers());

async function show() {
  const view = await renderPage(<ReplaysPage />);
  await flush(150);
  return view;
}

describe("account folders", () => {
  it("a saved selection that ticks none of the folders here is told, with the way to the selection", async () => {
    shell.on("get_watcher_status", { status: "watching", directory: "/replays", error: null, dry_run: false, unselected_folders: 3 });
    await show();
    expect(screen.getByTestId("no-folder-selected")).toHaveTextContent(
      "No Qirn account folder selected: your folder selection ticks none of the 3 account folders in this replay folder, so no replay is uploaded.",
    );
    expect(screen.getByRole("button", { name: "Choose Account Folders" })).toBeInTheDocument();
  });
});

describe("replay history", () => {
  it("shows text from replays as text, never as markup", async () => {
    shell.on("get_upload_history", {
      items: [
        replayFile("evil", {
          file_name: '<img src=x onerror="alert(1)">.StormReplay',
          map_name: "<script>alert(2)</script>",
          player_hero: "<b>Hero</b>",
          game_result: "Storm League (2.55.3)",
          tarvix_status: { type: "Rejected", message: "<i>bad</i>" },
        }),
      ],
      total: 1,
    });
    const view = await show();
    const table = screen.getByRole("tabpanel");
    expect(within(table).getByText('<img src=x onerror="alert(1)">.StormReplay')).toBeInTheDocument();
    expect(within(table).getByText("<script>alert(2)</script>")).toBeInTheDocument();
    expect(within(table).getByText("<b>Hero</b>")).toBeInTheDocument();
    expect(view.container.querySelector("table img, table script, table b, table i")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /^Failed: show error details for/ }));
    expect(screen.getByTestId("error-message")).toHaveTextContent("<i>bad</i>");
  });

  it("opens the error details of a failed entry and gives the focus back on Escape", async () => {
    shell.on("get_upload_history", {
      items: [replayFile("bad", { tarvix_status: { type: "Unreadable", message: "bad header" }, game_result: "ARAM (2.55)" })],
      total: 1,
    });
    await show();
    const badge = screen.getByRole("button", { name: "Failed: show error details for bad.StormReplay" });
    expect(badge).toHaveTextContent("Unreadable");
    badge.focus();
    fireEvent.click(badge);
    const dialog = screen.getByRole("dialog", { name: "Upload error details" });
    expect(within(dialog).getByTestId("error-message")).toHaveTextContent("Unreadable replay: bad header");
    expect(within(dialog).getByText("ARAM (2.55)")).toBeInTheDocument();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(badge);
  });

  it("an empty ledger says so; a missing replay folder says where to set one", async () => {
    await show();
    expect(screen.getByText("No replays yet")).toBeInTheDocument();
    expect(screen.getByTestId("stat-total")).toHaveTextContent("0");
    expect(screen.queryByRole("navigation", { name: "History pages" })).toBeNull();
  });

  it("with the watcher in error the empty table points to Settings and scanning is refused", async () => {
    shell.on("get_watcher_status", { status: "error", directory: null, error: "Replay folder does not exist", dry_run: false });
    await show();
    // The empty table tells the folder's fault in the watcher's words.
    expect(screen.getByTestId("no-replay-folder")).toHaveTextContent("Replay folder does not exist");
    expect(screen.getByRole("link", { name: "Settings" })).toHaveAttribute("href", "/settings");
    expect(screen.getByRole("button", { name: "Scan Folder" })).toBeDisabled();
    expect(screen.getByTestId("replays-watcher-pill")).toHaveTextContent("Replay folder does not exist");
  });

  // The scan's events before the page opened went to no one (a start-up scan waiting for the
  // keyring or the service sends none meanwhile): the status the page asks for tells of it.
  it("a page that opens while a scan waits shows the scan where it is, and scanning is refused until it ends", async () => {
    const progress = { processed: 3, total: 7, duplicates: 3, skipped: 0, uploaded: 0, errors: 0, scanned: 7, stage: "uploading" };
    shell.on("get_watcher_status", { status: "watching", directory: "/replays", error: null, dry_run: false, scan: progress });
    await show();
    const panel = screen.getByTestId("scan-panel");
    expect(panel).toHaveTextContent("Uploading new replays…");
    expect(panel).toHaveTextContent("3 / 7 processed");
    expect(screen.queryByRole("button", { name: "Scan Folder" })).toBeNull();
    expect(screen.getByRole("button", { name: "Scanning…" })).toBeDisabled();

    shell.emit("scan-complete", { ...progress, processed: 7, quota_reached: false, quota_deferred: 0 });
    await flush();
    expect(screen.queryByTestId("scan-panel")).toBeNull();
    expect(screen.getByRole("button", { name: "Scan Folder" })).toBeEnabled();
  });

  it("outcomes that cannot be saved show in the pill while watching, and scanning stays allowed", async () => {
    shell.on("get_watcher_status", {
      status: "watching",
      directory: "/replays",
      error: "Replay outcomes cannot be saved: database or disk is full",
      dry_run: false,
    });
    await show();
    const pill = screen.getByTestId("replays-watcher-pill");
    expect(pill).toHaveTextContent("Replay outcomes cannot be saved: database or disk is full");
    expect(pill).not.toHaveTextContent("Watcher: Watching");
    expect(pill.querySelector(".bg-warning")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Scan Folder" })).toBeEnabled();
  });

  it("a failed request shows its error above the table", async () => {
    shell.fail("get_upload_history", "database is locked");
    await show();
    expect(screen.getByRole("alert")).toHaveTextContent("Could not load history: database is locked");
    expect(screen.getByText("No replays yet")).toBeInTheDocument();
  });

  it("typing sends one request for the final text, 150 ms after the last keystroke", async () => {
    await show();
    const before = shell.callsOf("get_upload_history").length;
    const box = screen.getByRole("searchbox", { name: "Search replays by hero, map, or file name" });
    for (const text of ["z", "ze", "zer"]) {
      fireEvent.change(box, { target: { value: text } });
      await flush(100);
    }
    await flush(150);
    const sent = shell.callsOf("get_upload_history").slice(before);
    expect(sent).toEqual([{ query: { offset: 0, limit: 20, tab: "all", search: "zer" } }]);
  });

  it("pages through the ledger twenty at a time", async () => {
    shell.on("get_upload_history", { items: [replayFile("a")], total: 21 });
    await show();
    const pager = screen.getByRole("navigation", { name: "History pages" });
    expect(pager).toHaveTextContent("1–20 of 21");
    fireEvent.click(within(pager).getByRole("button", { name: "Next" }));
    await flush(150);
    expect(shell.callsOf("get_upload_history").at(-1)).toEqual({ query: { offset: 20, limit: 20, tab: "all", search: null } });
    expect(screen.getByRole("navigation", { name: "History pages" })).toHaveTextContent("21–21 of 21");
  });

  it("a failed scan start is told with the command's text", async () => {
    shell.fail("scan_directory", "Directory does not exist");
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Scan Folder" }));
    await flush();
    expect(screen.getByTestId("toast")).toHaveTextContent("Could not start scan: Directory does not exist");
  });

  it("counts transient failures in the Failed counter and the retry button", async () => {
    shell.on("get_upload_stats", { total: 4, successful: 2, failed: 0, duplicates: 1, skipped: 1, today: 0 });
    await show();
    expect(screen.queryByRole("button", { name: /Retry Failed/ })).toBeNull();
    const failure = replayFile("t", { tarvix_status: { type: "Error", message: "HTTP 502" } });
    await flush();
    shell.emit("upload-error", failure);
    shell.emit("upload-error", { ...failure, id: "t2" });
    await flush();
    expect(screen.getByRole("button", { name: "Retry Failed (2)" })).toBeInTheDocument();
    expect(screen.getByTestId("stat-failed")).toHaveTextContent("2");
  });
});
