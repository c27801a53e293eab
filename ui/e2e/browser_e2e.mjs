// Browser tests of the web UI in the real window against the real program in dry-run mode (the
// in-process mock service), each run with a private user (see browser_harness.mjs). The big_ledger
// case runs it against a fake service on 127.0.0.1 with a ledger file filled by --ledger-fill.
//   node browser_e2e.mjs --case <name> --binary tarvix-uploader --replays <sample folder>
//        [--driver WebKitWebDriver] [--artifacts dir] [--screenshots docs/screenshots]
//        [--ledger-fill tarvix_ledger_fill]
// Every case keeps "<case>.png" under the artefacts folder; a failing one keeps "<case>-failed.png"
// and prints the program's log. --screenshots also writes the README's pictures (dashboard case:
// dashboard.png; settings case: settings.png). Exit code 77: no display to run on.
import { deepStrictEqual } from "node:assert";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import {
  AI_MATCH,
  LOBBY,
  OLD_PATCH,
  PrivateUser,
  REFUSED,
  startGameStandIn,
  UPLOADED,
  withProgram,
} from "./browser_harness.mjs";
import { LAYOUT_LEDGERS, historyRowsInView, layoutCases, scrollHistoryToEnd } from "./layout_cases.mjs";
import { resizeViewport } from "./layout.mjs";
import { replayCases } from "./replay_cases.mjs";
import { waitFor } from "./webdriver.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const driverPath = option("driver", "WebKitWebDriver");
const binary = option("binary");
const samples = option("replays");
const caseName = option("case");
const artifacts = option("artifacts", join(process.cwd(), "e2e-artifacts"));
const screenshots = option("screenshots");
const ledgerFill = option("ledger-fill");

function assertEqual(actual, expected, what) {
  try {
    deepStrictEqual(actual, expected);
  } catch {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

function assertIncludes(text, needle, what) {
  if (!text.includes(needle)) throw new Error(`${what}: "${needle}" not in ${JSON.stringify(text.slice(0, 600))}`);
}

/** Text of the history table's rows, one text per row. */
function historyRows(page) {
  return page.s.execute(
    "return [...document.querySelectorAll('#replay-history-table tbody tr')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim());",
  );
}

/** {label: count} of the history tabs. */
function tabCounts(page) {
  return page.s.execute(`
    const out = {};
    for (const t of document.querySelectorAll('[role=tab]')) {
      const m = t.innerText.trim().match(/^(\\D+?)\\s*(\\d+)$/);
      if (m) out[m[1]] = Number(m[2]);
    }
    return out;`);
}

/** The five counters of the dashboard as {label: value}. */
function counters(page) {
  return page.s.execute(`
    const out = {};
    for (const label of ["Total", "Successful", "Duplicates", "Skipped", "Failed"]) {
      const el = [...document.querySelectorAll('div,span,p')].find((e) => e.children.length === 0 && e.textContent.trim().toLowerCase() === label.toLowerCase());
      const card = el && el.parentElement;
      const num = card && card.innerText.replace(el.textContent, '').trim();
      out[label] = num === undefined ? null : Number(num.replace(/[^0-9]/g, ''));
    }
    return out;`);
}

async function waitForRows(page, predicate, what, timeoutMs = 20000) {
  return waitFor(what, async () => {
    const rows = await historyRows(page);
    return predicate(rows) ? rows : false;
  }, timeoutMs);
}

/** Selects the history tab `label`. */
async function clickTab(page, label) {
  await page.clickElement(await page.find(`#history-tab-${label.toLowerCase()}`));
}

async function search(page, text) {
  // WebDriver's clear sends no input event, so the page would never hear of it: the box is emptied
  // the way an edit does it (value, then an input event), and the new text is typed.
  const box = await page.find("#replay-search");
  await page.s.execute(`
    const box = arguments[0];
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(box, "");
    box.dispatchEvent(new Event("input", { bubbles: true }));`, [{ "element-6066-11e4-a52e-4f735466cecf": box }]);
  if (text) await page.s.type(box, text);
}

/** The rows of the big ledger (see tests/tools/ledger_fill.cpp): "Replay 00000" … "Replay 99999",
 * the newest (highest) first; every tenth a duplicate. */
const BIG_LEDGER_ROWS = 100000;
/** The ledger of the history-scroll case, filled the same way. */
const HISTORY_SCROLL_ROWS = 40000;
const replayName = (i) => `Replay ${String(i).padStart(5, "0")}.StormReplay`;
/**
 * Clicks `label` and measures, in the page, the time from the click to the first frame whose first
 * history row contains `firstRow`.
 */
async function timedClick(page, label, firstRow) {
  await page.s.execute(`
    const want = arguments[0];
    const turn = (window.__turn = { start: 0, end: 0 });
    document.addEventListener("click", () => { turn.start = performance.now(); }, { capture: true, once: true });
    const first = () => document.querySelector("#replay-history-table tbody tr")?.innerText ?? "";
    const tick = () => {
      if (turn.start && first().includes(want)) turn.end = performance.now();
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);`, [firstRow]);
  await page.click(label);
  const turn = await waitFor(`"${firstRow}" first after ${label}`, async () => {
    const t = await page.s.execute("return window.__turn;");
    return t.end ? t : false;
  }, 10000);
  return Math.round(turn.end - turn.start);
}

/** Starts recording, in the page, the longest gap between two animation frames (their
 * requestAnimationFrame timestamps, the start and the end of the recording counting as frames),
 * and the longest answer of the window's own thread: a call it answers itself (the version) sent
 * every 20 ms, which waits while that thread is busy. */
function watchFrames(page) {
  return page.s.execute(`
    if (window.__frames) window.__frames.on = false;
    const w = (window.__frames = { last: performance.now(), longest: 0, longestCall: 0, on: true });
    const tick = (t) => {
      if (!w.on) return;
      w.longest = Math.max(w.longest, t - w.last);
      w.last = Math.max(w.last, t);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    (async () => {
      while (w.on) {
        const t = performance.now();
        await window.__TARVIX_SHELL__.invoke("plugin:app|version", {}).catch(() => undefined);
        w.longestCall = Math.max(w.longestCall, performance.now() - t);
        await new Promise((r) => setTimeout(r, 20));
      }
    })();`);
}

/** Ends the recording of watchFrames: {frame, call}, the longest frame gap and window-thread
 * answer, in ms. */
function longestFrameGap(page) {
  return page.s.execute(`
    const w = window.__frames;
    w.on = false;
    return { frame: Math.round(Math.max(w.longest, performance.now() - w.last)), call: Math.round(w.longestCall) };`);
}

/**
 * Waits until the page's main thread has run a 10 ms timer on time for 300 ms in a row; the longest
 * gap between two runs meanwhile. (In its first two seconds the page stalls for about a second,
 * whatever the size of the ledger: a page turn measured across it would measure the stall.)
 */
function settle(page) {
  return page.inPage(`
    const t0 = performance.now();
    let last = t0, calm = t0, longest = 0;
    const tick = () => {
      const now = performance.now();
      const gap = now - last;
      longest = Math.max(longest, gap);
      if (gap > 50) calm = now;
      last = now;
      if (now - calm >= 300 || now - t0 > 10000) done(Math.round(longest));
      else setTimeout(tick, 10);
    };
    setTimeout(tick, 10);`);
}

/** A stand-in for the service on 127.0.0.1: registration gives a token, anything else an empty
 * object (no policy, no paired account). Every request is recorded as "METHOD path". */
async function startFakeService() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    req.resume();
    req.on("end", () => {
      const body = req.method === "POST" && req.url === "/api/uploader/register" ? { token: "browser-token" } : {};
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { port: server.address().port, seen, close: () => new Promise((r) => server.close(r)) };
}

const cases = {
  /** Replays dropped into the watched folder arrive on the dashboard while it is shown. */
  async dashboard(page, user) {
    await page.waitForText("Watcher: Watching");
    await page.waitForText("No replays yet");
    const dropped = [UPLOADED, REFUSED, AI_MATCH, OLD_PATCH];
    for (const name of dropped) user.drop(samples, name);
    const rows = await waitForRows(page, (r) => r.length === 4 && r.every((t) => !/Reading…|Uploading…/.test(t)), "four finished rows");
    const row = (name) => rows.find((r) => r.includes(name)) ?? "";
    assertIncludes(row(UPLOADED), "Success", "uploaded row");
    assertIncludes(row(UPLOADED), "Industrial District", "uploaded row's map");
    assertIncludes(row(UPLOADED), "View Match", "uploaded row's match link");
    assertIncludes(row(REFUSED), "Failed", "refused row");
    assertIncludes(row(AI_MATCH), "Skipped • AI / Custom", "AI match row");
    assertIncludes(row(OLD_PATCH), "Skipped • Old Patch", "old patch row");
    assertIncludes(row(OLD_PATCH), "(replay patch 2.55.3)", "old patch row's tooltip text");
    await waitFor("the counters", async () => {
      const c = await counters(page);
      return c.Total === 4 && c.Successful === 1 && c.Duplicates === 0 && c.Skipped === 2 && c.Failed === 1 ? c : false;
    });
    assertEqual(await tabCounts(page), { All: 4, Processing: 0, Success: 1, Duplicate: 0, Skipped: 2, Failed: 1 }, "tab counts");
    await page.control("Retry Failed (1)");
    await waitFor("today's counter", async () => (await page.text("[data-testid=daily-counter]")).replace(/\s/g, "") === "Uploadedtoday:1");
  },

  /** History: search, tabs, paging, the error dialog, retry failed and clear history. */
  async history(page, user) {
    // 21 entries: the twelve sample replays (1 uploaded, 1 refused, 10 skipped) and nine files that
    // are no replays (unreadable). (Other files of a match already in the ledger are never listed.)
    for (const name of readdirSync(samples).filter((n) => n.endsWith(".StormReplay"))) user.drop(samples, name);
    await waitForRows(page, (r) => r.length === 12 && r.every((t) => !/Reading…|Uploading…/.test(t)), "the samples", 30000);
    for (let i = 1; i <= 9; i++) writeFileSync(join(user.replays, `broken-${i}.StormReplay`), Buffer.alloc(4096, i));
    await waitFor("21 entries", async () => {
      const c = await tabCounts(page);
      return c.All === 21 && c.Processing === 0 ? c : false;
    }, 30000);
    assertEqual(await tabCounts(page), { All: 21, Processing: 0, Success: 1, Duplicate: 0, Skipped: 10, Failed: 10 }, "tab counts");

    // Paging: 20 on page 1, the 21st on page 2.
    await page.waitForText("1–20 of 21");
    await waitForRows(page, (r) => r.length === 20, "20 rows on page 1");
    await page.click("Next");
    await page.waitForText("21–21 of 21");
    await waitForRows(page, (r) => r.length === 1, "the 21st row on page 2");
    await page.click("Previous");
    await page.waitForText("1–20 of 21");

    // Search by file name and by map, ignoring case; no match shows the filtered message.
    await search(page, "broken-3");
    await waitForRows(page, (r) => r.length === 1 && r[0].includes("broken-3.StormReplay"), "search by file name");
    assertEqual((await page.text()).includes("of 21"), false, "pager hidden for one page");
    await search(page, "hanamura TEMPLE");
    await waitForRows(page, (r) => r.length === 2 && r.every((t) => t.includes("Hanamura Temple")), "search by map, any case");
    await search(page, "no such hero");
    await page.waitForText("No replays match this filter");
    await search(page, "");
    await page.waitForText("1–20 of 21");

    // Tabs: each shows its own rows.
    await clickTab(page, "Skipped");
    await waitForRows(page, (r) => r.length === 10 && r.every((t) => t.includes("Skipped")), "skipped tab");
    await clickTab(page, "Duplicate");
    await page.waitForText("No replays match this filter");
    await clickTab(page, "Success");
    await waitForRows(page, (r) => r.length === 1 && r[0].includes(UPLOADED), "success tab");
    await clickTab(page, "Failed");
    const failed = await waitForRows(page, (r) => r.length === 10, "failed tab");
    assertEqual(failed.filter((t) => t.includes("broken-") && t.includes("Unreadable")).length, 9, "unreadable rows");
    assertIncludes(failed.find((t) => t.includes(REFUSED)) ?? "", "Failed", "refused row");

    // The error dialog of a failed row.
    await page.click("Failed: show error details for broken-1.StormReplay");
    await page.waitForText("Upload error details");
    const dialog = await page.text("[role=dialog]");
    assertIncludes(dialog, "broken-1.StormReplay", "dialog file");
    assertIncludes(dialog, "Unreadable replay: ", "dialog error");
    await page.screenshot(join(artifacts, "history-error-dialog.png"));
    await page.click("Close");
    await waitFor("the dialog to close", async () => (await page.s.findAll("css selector", "[role=dialog]")).length === 0);

    // The refusal's own text, which a retry must give again.
    const refusal = async () => {
      // The rows are drawn again whenever the history changes: a row found just before may be gone,
      // or stand for another file by the time it is clicked (the retry draws its rows anew while
      // the click is on its way). The dialog says whose error it shows.
      let text = "";
      await waitFor("the refusal's details", async () => {
        try {
          await page.click(`Failed: show error details for ${REFUSED}`);
        } catch (e) {
          if (/stale element/.test(e.message)) return false;
          throw e;
        }
        await page.waitForText("Upload error details");
        const whose = await page.text("[role=dialog]");
        text = await page.text("[data-testid=error-message]");
        await page.click("Close");
        await waitFor("the dialog to close", async () => (await page.s.findAll("css selector", "[role=dialog]")).length === 0);
        return whose.includes(REFUSED);
      });
      return text;
    };
    const refusedBefore = await refusal();
    const adoptions = () => user.log().split("\n").filter((l) => l.includes("Adopted cutoff policy")).length;
    const adoptedBefore = adoptions();

    // Retry failed: the files are read again and fail again; the refused replay is refused again,
    // with the same outcome and text (no skip), and no policy is taken from the mock.
    await page.click("Retry Failed (10)");
    await page.waitForText("Retrying failed replays…");
    await page.waitForText("Scan complete: 0 uploaded, 1 duplicates, 10 skipped, 10 failed (21 files)", "body", 30000);
    await waitFor("the retried files to settle", async () => {
      const c = await tabCounts(page);
      return c.Failed === 10 && c.Skipped === 10 && c.Processing === 0 && c.All === 21;
    }, 20000);
    const retried = user.log().split("\n").filter((l) => l.includes("Retrying 10 failed uploads"));
    assertEqual(retried.length, 1, "retry in the log");
    assertEqual(await refusal(), refusedBefore, "the refusal's text after the retry");
    assertEqual(adoptions(), adoptedBefore, "no policy adopted by the retry");
    await page.screenshot(join(artifacts, "history-after-retry.png"));

    // Clear history: confirmed in its dialog; the rescan reads the folder again. The mock remembers
    // the uploaded match (listed as a duplicate now, as the Data card promises) and the refused one.
    const clear = await page.openClearHistory();
    await page.screenshot(join(artifacts, "history-clear-dialog.png"));
    await page.clickElement(clear);
    await page.waitForText("History cleared. Rescanning your replay folder…");
    await page.nav("Replays");
    await page.waitForText("Scan complete: 0 uploaded, 1 duplicates, 10 skipped, 10 failed (21 files)", "body", 30000);
    await waitFor("the rescanned history", async () => {
      const c = await tabCounts(page);
      return c.All === 21 && c.Success === 0 && c.Duplicate === 1 && c.Processing === 0 ? c : false;
    });
  },

  /** "Launch on startup" switched in a dry run: the dry run's entry comes and goes in its own data
   * folder, whose place the log names, and the installation's entry in the desktop's autostart
   * folder stays byte for byte; the page keeps its storage and cache in the data folder as well. */
  async dry_run_login(page, user) {
    const installedEntry = join(user.home, ".config", "autostart", "com.tarvix.uploader.desktop");
    const installed =
      "[Desktop Entry]\nType=Application\nName=Tarvix Replay Uploader\n" +
      `Exec="${join(user.home, ".local", "bin", "tarvix-uploader")}" "--autostart"\nX-GNOME-Autostart-enabled=true\n`;
    mkdirSync(join(user.home, ".config", "autostart"), { recursive: true });
    writeFileSync(installedEntry, installed);
    const ownEntry = join(user.dataDir, "autostart", "com.tarvix.uploader.desktop");
    assertIncludes(user.log(), `DRY-RUN: the start-at-login entry is kept in ${ownEntry};`, "the log");

    await page.nav("Settings");
    const toggle = await waitFor("the Launch on startup switch", async () => {
      const found = await page.s.findAll(
        "xpath",
        "//button[@role='switch' and @aria-labelledby=//*[normalize-space()='Launch on startup']/@id]",
      );
      return found[0];
    });
    const checked = () => page.s.attribute(toggle, "aria-checked");
    assertEqual(await checked(), "false", "the switch at first");
    await page.clickElement(toggle);
    await waitFor("the switch on", async () => (await checked()) === "true");
    await waitFor("the dry run's own entry", async () => existsSync(ownEntry));
    assertIncludes(readFileSync(ownEntry, "utf8"), ' "--autostart"\n', "the dry run's entry");
    assertEqual(readFileSync(installedEntry, "utf8"), installed, "the installation's entry, switched on");

    await page.clickElement(toggle);
    await waitFor("the switch off", async () => (await checked()) === "false");
    await waitFor("the dry run's entry removed", async () => !existsSync(ownEntry));
    assertEqual(readFileSync(installedEntry, "utf8"), installed, "the installation's entry, switched off");

    // The page's storage and cache are the dry run's too, not those every run of the program shares.
    assertEqual(existsSync(join(user.dataDir, "webkit", "cache")), true, "the dry run's web cache");
    assertEqual(existsSync(join(user.home, ".cache", "tarvix-uploader")), false, "a web cache in the XDG cache folder");
    assertEqual(existsSync(join(user.home, ".local", "share", "tarvix-uploader")), false, "web storage in the XDG data folder");
  },

  /** Settings: the replay folder is validated; a bad one is refused with its text. */
  async settings(page, user) {
    user.drop(samples, UPLOADED);
    user.drop(samples, AI_MATCH);
    await page.nav("Settings");
    await page.waitForText("Replay Folder");
    await page.waitForText("2 replays found in the default folder");
    // No tray host on this display: the page says that closing the window quits.
    await page.waitForText("no system tray, so closing the window quits the uploader");
    const input = await page.find("input[aria-describedby]");
    assertEqual(await page.s.attribute(input, "value"), user.accounts, "default folder shown");
    await page.screenshot(join(artifacts, "settings.png"));
    if (screenshots) await page.screenshot(join(screenshots, "settings.png"));

    // The folder picker is native and cannot be driven: the choice goes through the command the
    // picker's answer is saved with, and the screen follows the saved settings.
    const setFolder = async (folder) => {
      const config = await page.invoke("get_config");
      if (!config.ok) throw new Error(`get_config: ${JSON.stringify(config)}`);
      const saved = await page.invoke("set_config", { config: { ...config.value, replay_directory: folder } });
      if (!saved.ok) throw new Error(`set_config: ${JSON.stringify(saved)}`);
    };
    const missing = join(user.home, "no such folder");
    await setFolder(missing);
    await page.waitForText("Folder does not exist");
    assertEqual(await page.s.attribute(input, "aria-invalid"), "true", "input marked invalid");
    assertEqual(await page.s.attribute(input, "value"), missing, "chosen folder shown");
    const scanNow = await page.control("Scan saved folder now", { exact: false });
    assertEqual(await page.s.enabled(scanNow), false, "scan button with a bad folder");
    await page.screenshot(join(artifacts, "settings-bad-folder.png"));
    await page.nav("Replays");
    await page.waitForText(`Replay folder not found: ${missing}`, "[data-testid=top-bar]");
    await page.waitForText("Watcher error", "[data-testid=sidebar]");
    const scanFolder = await page.control("Scan Folder");
    assertEqual(await page.s.enabled(scanFolder), false, "Scan Folder with a bad folder");
    assertEqual(await page.s.attribute(scanFolder, "title"), "Set a valid replay folder in Settings first", "its tooltip");
    await page.screenshot(join(artifacts, "settings-bad-folder-dashboard.png"));

    // A folder without replays is usable and says so; the toon folder is valid again.
    const empty = join(user.home, "empty");
    mkdirSync(empty);
    await page.nav("Settings");
    await setFolder(empty);
    await page.waitForText("No .StormReplay files found yet. New replays will still be picked up.");
    // The folder deleted while the page is open: the watcher loses it, and the page says so.
    rmSync(empty, { recursive: true });
    await page.waitForText("Folder does not exist", "[data-testid=folder-status]", 20000);

    // A Proton prefix: its replays are found from Steam's compatdata/<app id> folder; from the folder
    // of all prefixes they lie too deep, which the folder status and the watcher status both say.
    const compatdata = join(user.home, "steamapps", "compatdata");
    const prefixAccounts = join(compatdata, "2200", "pfx", "drive_c", "users", "steamuser", "Documents",
      "Heroes of the Storm", "Accounts");
    user.drop(samples, UPLOADED, join(prefixAccounts, "1234", "1-Hero-1-1", "Replays", "Multiplayer"));
    await setFolder(compatdata);
    await page.waitForText(`deeper than the uploader looks. Choose ${prefixAccounts} instead.`);
    await page.nav("Replays");
    await page.waitForText(`Could not watch ${compatdata}: its replays lie more than 12 folder levels down`,
      "[data-testid=top-bar]");
    await page.nav("Settings");
    await setFolder(join(compatdata, "2200"));
    await page.waitForText("1 replay found");

    await setFolder(join(user.accounts, "1234"));
    await page.waitForText("2 replays found");
    assertEqual(await page.s.attribute(await page.find("input[aria-describedby]"), "aria-invalid"), "false", "input valid again");
    await page.waitForText("Watching for replays…", "[data-testid=top-bar]");

    // Back to the default while the game's folder is gone: the note says where it was looked for.
    // In the smallest window, and in every narrower column down to 240 px, its long paths break
    // inside themselves, never a word around them.
    renameSync(user.accounts, join(user.home, "Accounts moved away"));
    await setFolder(null);
    await page.waitForText("The uploader keeps looking in these places", "[data-testid=default-search]", 20000);
    await resizeViewport(page, 800, 560);
    await page.screenshot(join(artifacts, "settings-default-missing-800x560.png"));
    const broken = await page.s.execute(`
      const note = document.querySelector("[data-testid=default-search]");
      const broken = new Set();
      const check = (width) => {
        const texts = document.createTreeWalker(note, NodeFilter.SHOW_TEXT);
        for (let n = texts.nextNode(); n; n = texts.nextNode()) {
          if (n.parentElement.closest("code")) continue;
          for (const word of n.textContent.matchAll(/\\S+/g)) {
            const range = document.createRange();
            range.setStart(n, word.index);
            range.setEnd(n, word.index + word[0].length);
            const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
            if (lines.size > 1) broken.add(width + " px: " + word[0]);
          }
        }
      };
      check(note.clientWidth);
      for (let width = note.clientWidth - 7; width >= 240; width -= 7) {
        note.style.width = width + "px";
        check(width);
      }
      note.style.width = "";
      return [...broken];`);
    assertEqual(broken, [], "words of the note broken across lines");
  },

  /** Pairing with the mock: the code shows while waiting; the account is connected after it. */
  async pairing(page, user) {
    await page.nav("Settings");
    await page.click("Connect Tarvix Account");
    await page.waitForText("Waiting for confirmation in your browser…");
    assertEqual(await page.text("[data-testid=verify-code]"), "Q4D-J8W", "verify code");
    assertIncludes(await page.text("[data-testid=sidebar]"), "Pairing (Q4D-J8W)", "sidebar while pairing");
    await page.screenshot(join(artifacts, "pairing-pending.png"));
    await waitFor("the claim page to open in the browser", () => user.openedUrls().length > 0, 10000);
    await page.waitForText("Disconnect", "body", 20000);
    assertEqual((await page.text()).includes("Waiting for confirmation"), false, "pending view gone");
    const urls = user.openedUrls();
    if (!urls.every((u) => u.startsWith("https://"))) throw new Error(`opened ${JSON.stringify(urls)}`);
    await page.screenshot(join(artifacts, "pairing-paired.png"));
  },

  /**
   * Live Scout: the game runs under Proton (a stand-in whose environment names its prefix); the
   * lobby file it writes into the prefix's temporary folder shows as live.
   */
  async lobby(page, user) {
    const { prefix, userDir } = user.protonPrefix(2000);
    const lobbyFolder = join(userDir, "AppData", "Local", "Temp", "Heroes of the Storm");
    mkdirSync(lobbyFolder, { recursive: true });
    const game = startGameStandIn(user, { WINEPREFIX: prefix });
    try {
      await page.nav("Live Scout");
      await page.waitForText("Live Lobby Scout is Opt-In");
      await page.waitForText(lobbyFolder, "[data-testid=lobby-folders]");  // the folders the scout would watch
      await page.click("Enable Live Lobby Scout", { exact: false });
      await page.waitForText("Waiting for a Match Loading Screen…");
      await page.waitForText(lobbyFolder, "[data-testid=lobby-folders]");
      // The poller names the folders it watches after its first lookup, which takes up a lobby file
      // already there as a replay's: the file is written after it, as the game writes it.
      const watching = `Watching for live battlelobby in ${lobbyFolder}`;
      await waitFor("the poller's first lookup", () => user.log().includes(watching), 15000);
      user.drop(samples, LOBBY, join(lobbyFolder, "TempWriteReplayP1"), "replay.server.battlelobby");
      await page.waitForText("LIVE LOADING SCREEN", "[data-testid=live-scout-page]", 30000);
      // Ten players in two teams (without a network the lookup fails and the offline roster shows).
      await waitFor("ten players", async () => (await page.s.findAll("css selector", "[data-testid=live-scout-page] tbody tr")).length === 10);
      const text = (await page.text("[data-testid=live-scout-page]")).toLowerCase();
      for (const needle of ["team 1", "team 2", "aster", "zhaoerlengzi"]) assertIncludes(text, needle, "Live Scout");
      const live = await page.s.execute("return !!document.querySelector('[data-testid=sidebar] [title=\"Live match lobby detected\"]');");
      assertEqual(live, true, "sidebar's live dot");
      await page.screenshot(join(artifacts, "lobby.png"));
    } finally {
      game.stop();
    }
  },

  /** A failure of the service (a suspended install) shows its texts on the dashboard. */
  async service_error(page, user) {
    user.drop(samples, UPLOADED);
    await waitForRows(page, (r) => r.length === 1 && r[0].includes("Failed"), "the refused upload", 20000);
    await page.click(`Failed: show error details for ${UPLOADED}`);
    const dialog = await page.text("[role=dialog]");
    assertIncludes(dialog, "Uploader install is suspended (mock scenario)", "error dialog");
    await page.screenshot(join(artifacts, "service-error-dialog.png"));
    await page.click("Close");
    await waitFor("the dialog to close", async () => (await page.s.findAll("css selector", "[role=dialog]")).length === 0);
    assertEqual(await counters(page), { Total: 1, Successful: 0, Duplicates: 0, Skipped: 0, Failed: 1 }, "counters");
    await page.control("Retry Failed (1)");
  },

  /** The replay folder's problems, each told with one message wherever the folder's state shows:
   * a replay file chosen as the folder (Settings, the top bar, the sidebar, the Replays pill and
   * empty history, Live Scout's Scout Latest Replay), and a saved selection that ticks none of the folder's
   * account folders (nothing would upload, while the watcher watches). */
  async folder_messages(page, user) {
    const file = user.drop(samples, UPLOADED, user.home);
    await page.nav("Settings");
    await page.waitForText("Replay Folder");
    await page.saveConfig({ replay_directory: file });
    await page.waitForText("Not a folder", "[data-testid=folder-status]");
    await page.screenshot(join(artifacts, "folder-messages-file-settings.png"));
    await page.nav("Replays");
    await page.waitForText(`Not a folder: ${file}`, "[data-testid=top-bar]");
    await page.waitForText(`Not a folder: ${file}`, "[data-testid=replays-watcher-pill]");
    await page.waitForText(`Not a folder: ${file}`, "[data-testid=no-replay-folder]");  // the empty history
    await page.waitForText("Watcher error", "[data-testid=sidebar-watcher]");
    assertEqual((await page.text()).includes("not found"), false, "no other message for the same folder");
    await page.screenshot(join(artifacts, "folder-messages-file-dashboard.png"));
    // Live Scout's "Scout Latest Replay" refuses the same folder in the same words.
    await page.nav("Live Scout");
    await page.click("Scout Latest Replay");
    await page.waitForText(`Could not scout replay lobby: Not a folder: ${file}`, "[data-testid=toast-stack]");
    assertEqual((await page.text("[data-testid=toast-stack]")).includes("does not exist"), false, "the scout's refusal");
    await page.screenshot(join(artifacts, "folder-messages-file-scout.png"));
    await page.nav("Replays");

    // The saved selection names only a toon of another folder: the watcher watches, and the
    // folder-limit banner's place tells that no folder is selected.
    user.drop(samples, AI_MATCH);
    await page.saveConfig({ replay_directory: user.accounts, selected_owner_toons: ["2-Hero-1-900"] });
    await page.waitForText("Watching for replays…", "[data-testid=top-bar]");
    await page.waitForText("No Qirn account folder selected", "[role=alert]", 20000);
    await page.screenshot(join(artifacts, "folder-messages-unselected-dashboard.png"));
    await page.click("Choose Account Folders");
    await page.waitForText("Nothing is uploaded: your saved selection ticks none of the 1 account folder in this replay folder.");
    await page.screenshot(join(artifacts, "folder-messages-unselected-settings.png"));
  },

  /** A ledger of 100,000 rows: the counters, the first page, paging and search, each answered
   * quickly and without an error. */
  async big_ledger(page) {
    const fmt = (n) => page.s.execute("return new Intl.NumberFormat().format(arguments[0]);", [n]);
    const total = await fmt(BIG_LEDGER_ROWS);
    await page.waitForText(`1–20 of ${total}`, "body", 20000);
    const firstPage = await waitForRows(page, (r) => r.length === 20, "20 rows on page 1");
    assertIncludes(firstPage[0], replayName(99999), "newest row first");
    assertIncludes(firstPage[19], replayName(99980), "20th row");
    assertEqual(await page.text("nav[aria-label=\"History pages\"] [aria-current=page]"), "1 / 5000", "page number");
    assertEqual(await counters(page), { Total: 100000, Successful: 90000, Duplicates: 10000, Skipped: 0, Failed: 0 }, "counters");
    assertEqual((await page.text("[data-testid=stat-total]")).includes(total), true, "Total formatted as the UI formats counts");
    assertIncludes(await page.text("#history-tab-all"), total, "All tab");

    const stall = await settle(page);
    const timings = {};
    const frameGaps = {};
    await watchFrames(page);
    timings.next = await timedClick(page, "Next", replayName(99979));
    await page.waitForText(`21–40 of ${total}`);
    assertEqual((await historyRows(page)).length, 20, "20 rows on page 2");
    timings.next2 = await timedClick(page, "Next", replayName(99959));
    await page.waitForText(`41–60 of ${total}`);
    timings.previous = await timedClick(page, "Previous", replayName(99979));
    await page.waitForText(`21–40 of ${total}`);
    frameGaps.pageTurns = await longestFrameGap(page);

    // Search by file name (one row, no pager) and by map (a quarter of the ledger, back to page 1).
    // The search's time runs from emptying the box, through typing, to the one row shown.
    await watchFrames(page);
    const searchStart = Date.now();
    await search(page, "replay 04242");
    await waitForRows(page, (r) => r.length === 1 && r[0].includes(replayName(4242)), "search by file name");
    timings.search = Date.now() - searchStart;
    assertEqual((await page.text()).includes(`of ${total}`), false, "pager hidden for one row");
    await search(page, "sky temple");
    await page.waitForText(`1–20 of ${await fmt(BIG_LEDGER_ROWS / 4)}`);
    const sky = await waitForRows(page, (r) => r.length === 20 && r.every((t) => t.includes("Sky Temple")), "search by map");
    assertIncludes(sky[0], replayName(99997), "newest Sky Temple row first");
    timings.searchNext = await timedClick(page, "Next", replayName(99917));
    await search(page, "");
    await page.waitForText(`1–20 of ${total}`);
    frameGaps.search = await longestFrameGap(page);

    // The deepest page a user can reach (by 4,999 clicks) is the slowest query: asked directly,
    // with no driver traffic meanwhile.
    await watchFrames(page);
    const last = await page.inPage(
      `const t = performance.now();
       window.__TARVIX_SHELL__.invoke("get_upload_history", { query: { offset: 99980, limit: 20, tab: "all", search: null } })
         .then((p) => done({ ms: performance.now() - t, names: p.items.map((i) => i.file_name) }), (e) => done({ error: String(e) }));`,
    );
    assertEqual(last.names, Array.from({ length: 20 }, (_, k) => replayName(19 - k)), "the last page");
    timings.lastPageQuery = Math.round(last.ms);
    frameGaps.lastPageQuery = await longestFrameGap(page);

    const errors = () => page.s.execute(
      "return [...document.querySelectorAll('[data-testid=toast][data-kind=error], [role=alert]')].map((e) => e.innerText);",
    );
    assertEqual(await errors(), [], "error toasts and alerts");

    // Clearing the whole ledger, confirmed in its dialog, then the counters back at 0.
    const confirm = await page.openClearHistory();
    await watchFrames(page);
    await page.clickElement(confirm);
    await page.waitForText("History cleared", "body", 30000);
    await page.nav("Replays");
    await waitFor("counters at 0 after clearing", async () => (await counters(page)).Total === 0, 30000);
    frameGaps.clear = await longestFrameGap(page);
    assertEqual(await errors(), [], "error toasts and alerts after clearing");

    // Reported, not judged: on a loaded machine the WebDriver round trips alone vary by seconds.
    console.log(`# page turns (click to new first row): ${JSON.stringify(timings)} ms; start-up stall ${stall} ms`);
    const pick = (key) => Object.fromEntries(Object.entries(frameGaps).map(([k, v]) => [k, v[key]]));
    console.log(`# longest gap between animation frames: ${JSON.stringify(pick("frame"))} ms`);
    console.log(`# longest answer of the window's thread (a call every 20 ms): ${JSON.stringify(pick("call"))} ms`);
  },

  /**
   * A ledger of 40,000 rows in the smallest window, where a page of the history scrolls: each new
   * list (the next page, another tab, a search) opens at its first row, wherever the list before
   * it was scrolled to.
   */
  async history_scroll(page) {
    const fmt = (n) => page.s.execute("return new Intl.NumberFormat().format(arguments[0]);", [n]);
    await resizeViewport(page, 800, 560);
    await page.waitForText(`1–20 of ${await fmt(HISTORY_SCROLL_ROWS)}`, "body", 20000);
    await waitForRows(page, (r) => r.length === 20, "20 rows on page 1");
    const turns = [
      { what: "the next page", go: () => page.click("Next"), pager: `21–40 of ${await fmt(HISTORY_SCROLL_ROWS)}`, first: 39979 },
      { what: "the Duplicate tab", go: () => clickTab(page, "Duplicate"), pager: `1–20 of ${await fmt(HISTORY_SCROLL_ROWS / 10)}`, first: 39990 },
      { what: "a search", go: () => search(page, "replay 2"), pager: `1–20 of ${await fmt(1000)}`, first: 29990 },
    ];
    for (const turn of turns) {
      const scrolled = await scrollHistoryToEnd(page);
      if (scrolled <= 0) throw new Error(`before ${turn.what}: the history does not scroll at 800x560`);
      await turn.go();
      await page.waitForText(turn.pager);
      await waitForRows(page, (r) => r.length === 20 && r[0].includes(replayName(turn.first)), `${turn.what}'s rows`);
      await page.screenshot(join(artifacts, `history_scroll-${turn.what.replaceAll(" ", "-")}.png`));
      const inView = await historyRowsInView(page);
      assertIncludes(inView[0] ?? "(no row in view)", replayName(turn.first), `first row in view after ${turn.what}`);
    }
  },
};

Object.assign(cases, layoutCases({ samples, artifacts }), replayCases({ samples, artifacts }));

// The history's counts are written with the locale's digit grouping: a locale that groups them
// (100,000) makes them as wide as most users see them.
const caseEnv = { service_error: { TARVIX_MOCK_SCENARIO: "403" }, layout_history_counts: { LANG: "en_US.UTF-8" } };

/** The cases that start with a filled ledger: the arguments of the fill tool after the file. */
const filledLedgers = { big_ledger: [String(BIG_LEDGER_ROWS)], history_scroll: [String(HISTORY_SCROLL_ROWS)], ...LAYOUT_LEDGERS };

/**
 * What a case needs before the program starts: its environment, and what to undo afterwards. A
 * filled ledger needs a real ledger file, which only a run against a service has (the dry run keeps
 * its ledger in memory): the fake service's origin names the file, filled before the start.
 */
async function prepare(user) {
  const fill = filledLedgers[caseName];
  if (!fill) return { env: caseEnv[caseName] ?? {}, close: async () => undefined };
  if (!ledgerFill) throw new Error(`the ${caseName} case needs --ledger-fill`);
  const service = await startFakeService();
  const ledgerFile = join(user.dataDir, `ledger.127_0_0_1_${service.port}.sqlite3`);
  mkdirSync(user.dataDir, { recursive: true, mode: 0o700 });
  const started = Date.now();
  execFileSync(ledgerFill, [ledgerFile, ...fill], { stdio: ["ignore", "ignore", "inherit"] });
  console.log(`# ${fill[0]} ledger rows written in ${Date.now() - started} ms`);
  return {
    env: { ...caseEnv[caseName], TARVIX_DRY_RUN: "0", TARVIX_API_BASE_URL: `http://127.0.0.1:${service.port}` },
    close: async () => {
      console.log(`# fake service saw: ${JSON.stringify([...new Set(service.seen)])}`);
      await service.close();
    },
  };
}

if (!binary || !samples || !cases[caseName]) {
  console.error(`usage: browser_e2e.mjs --case <${Object.keys(cases).join("|")}> --binary <program> --replays <dir>`);
  process.exit(2);
}
if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  console.log("browser_e2e skipped: no display server (run it under scripts/with_display.sh)");
  process.exit(77);
}
mkdirSync(artifacts, { recursive: true });
if (screenshots) mkdirSync(screenshots, { recursive: true });

const user = new PrivateUser();
let failed = false;
let prepared;
try {
  prepared = await prepare(user);
  await withProgram({ driverPath, binary, user, env: prepared.env }, async (page) => {
    try {
      await cases[caseName](page, user);
      await page.screenshot(join(artifacts, `${caseName}.png`));
      if (screenshots && caseName === "dashboard") await page.screenshot(join(screenshots, "dashboard.png"));
    } catch (e) {
      await page.screenshot(join(artifacts, `${caseName}-failed.png`)).catch(() => undefined);
      throw e;
    }
  });
} catch (e) {
  failed = true;
  console.log(`not ok - ${caseName}: ${e.message}`);
  console.log(`--- program log ---\n${user.log().split("\n").slice(-60).join("\n")}`);
  if (e.driverLog) console.log(`--- driver log ---\n${e.driverLog.slice(-3000)}`);
} finally {
  await prepared?.close();
  await user.remove();
}
if (!failed) console.log(`ok - ${caseName}`);

process.exit(failed ? 1 : 0);
