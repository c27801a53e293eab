// Browser cases of the window's layout: each screen, filled as a user meets it, at the smallest
// window size (800x560) and a large one (1920x1080). At each size the case keeps a screenshot
// "<case>-<size>.png" and checks what would look broken: overlapping or cut texts and controls,
// toasts and bubbles over controls, team tables whose columns do not line up, lists that hide
// entries although the window has room.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { LOBBY, startGameStandIn, TOON, UPLOADED } from "./browser_harness.mjs";
import { WINDOW_SIZES, assertNoProblems, auditCover, auditLayout, columnEdges, resizeViewport } from "./layout.mjs";
import { ELEMENT, waitFor } from "./webdriver.mjs";

/** The elements matching `css` whose text runs over more than one line. */
function wrapped(page, css) {
  return page.s.execute(`
    return [...document.querySelectorAll(arguments[0])].filter((el) => el.getClientRects().length > 0).flatMap((el) => {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const tops = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) if (r.width > 0) tops.push(r.top);
      }
      const line = parseFloat(getComputedStyle(el).fontSize) || 12;
      return tops.length > 0 && Math.max(...tops) - Math.min(...tops) > line * 0.8
        ? [el.innerText.replace(/\\s+/g, " ").trim()] : [];
    });`, [css]);
}

/**
 * The sample lobby with its players' BattleTags replaced by `tags`, in lobby order. The lobby file
 * keeps each name in a record after a fixed marker, its length in the byte before it; the rest of
 * the file is kept as it is.
 */
function lobbyWithTags(samples, tags) {
  const bytes = readFileSync(join(samples, LOBBY));
  const marker = Buffer.from([0, 0, 0, 0, 0, 0, 0, 0x40, 0]);
  const parts = [];
  let from = 0;
  let k = 0;
  for (let p = bytes.indexOf(marker); p >= 0 && k < tags.length; p = bytes.indexOf(marker, p + 9)) {
    const kind = bytes[p + 12];
    const lengthAt = kind >= 0x10 && kind <= 0x1f ? p + 21 : kind >= 0x20 && kind <= 0x2f ? p + 13 : -1;
    if (lengthAt < 0 || lengthAt < from) continue;
    const tag = Buffer.from(tags[k++]);
    parts.push(bytes.subarray(from, lengthAt), Buffer.from([tag.length]), tag);
    from = lengthAt + 1 + bytes[lengthAt];
  }
  if (k < tags.length) throw new Error(`the sample lobby holds ${k} player records, not ${tags.length}`);
  parts.push(bytes.subarray(from));
  return Buffer.concat(parts);
}

/** BattleTags as long and as wide as the game allows (twelve letters, up to eight digits), on both teams. */
const LONG_TAGS = [
  "AngryLobster#11867", "WWWWWWWWWWWW#12345678", "Gudeathertz#1800", "MMMMMMMMMMMM#8765", "Aster#11507",
  "LAGGAZOLETAL#1352", "Zhaoerlengzi#2450", "QUADRAKILLER#22222222", "BouncyBear#160522", "Blimphead316#1226",
];

/** Player names that run past their cell (into the next column) in the team tables. */
function namesPastTheirCell(page) {
  return page.s.execute(`
    return [...document.querySelectorAll("[data-testid=player-row] th")].flatMap((cell) => {
      const edge = cell.getBoundingClientRect().right - parseFloat(getComputedStyle(cell).paddingRight);
      const name = cell.querySelector("button");
      const right = Math.max(...[...name.querySelectorAll("*")].map((e) => e.getBoundingClientRect().right), name.getBoundingClientRect().right);
      return right > edge + 1 ? [name.title + " ends at " + Math.round(right) + ", the cell at " + Math.round(edge)] : [];
    });`);
}

/** Tabs of the history not wholly in view: cut by the tab row's edge or scrolled out of it. */
function tabsOutOfView(page) {
  return page.s.execute(`
    const row = document.querySelector("[role=tablist][aria-label='Filter replays']");
    const box = row.getBoundingClientRect();
    const out = [...row.querySelectorAll("[role=tab]")].filter((t) => {
      const r = t.getBoundingClientRect();
      return r.left < box.left - 0.5 || r.right > box.right + 0.5;
    }).map((t) => t.innerText.replace(/\\s+/g, " ").trim());
    if (row.scrollWidth > row.clientWidth) out.push("the tab row scrolls sideways by " + (row.scrollWidth - row.clientWidth) + " px");
    return out;`);
}

// In-page: the history table and the region it scrolls in (its nearest ancestor that scrolls).
const HISTORY_REGION = `
  const table = document.querySelector("#replay-history-table");
  let region = table && table.parentElement;
  while (region && getComputedStyle(region).overflowY === "visible") region = region.parentElement;
`;

/**
 * What a toast covers of the history's last row once the list is scrolled to its end: the list
 * must leave room under its last row for a toast, or the row could never be seen while it shows.
 */
function toastOverLastRow(page) {
  return page.s.execute(`${HISTORY_REGION}
    const before = region.scrollTop;
    region.scrollTop = region.scrollHeight;
    const rows = table.querySelectorAll("tbody tr");
    const row = rows[rows.length - 1].getBoundingClientRect();
    const bottom = Math.min(row.bottom, region.getBoundingClientRect().bottom);
    region.scrollTop = before;
    return [...document.querySelectorAll("[data-testid=toast]")].flatMap((t) => {
      const b = t.getBoundingClientRect();
      const over = Math.min(b.right, row.right) - Math.max(b.left, row.left) > 1 && Math.min(b.bottom, bottom) - Math.max(b.top, row.top) > 1;
      return over ? [JSON.stringify(t.innerText.trim()) + " covers the last row (" + Math.round(row.top) + "–" + Math.round(bottom) + ") at the list's end"] : [];
    });`);
}

function toastCount(page) {
  return page.s.execute("return document.querySelectorAll('[data-testid=toast]').length;");
}

/** Dismisses the toasts still shown (they also go by themselves after a few seconds). */
function dismissToasts(page) {
  return page.s.execute("document.querySelectorAll('[data-testid=toast] [aria-label=\\'Dismiss notification\\']').forEach((b) => b.click());");
}

/** The number of rows in the history table. */
function historyRowCount(page) {
  return page.s.execute("return document.querySelectorAll('#replay-history-table tbody tr').length;");
}

/** The texts of the history rows wholly visible in the table's scroll region, top first. */
export function historyRowsInView(page) {
  return page.s.execute(`${HISTORY_REGION}
    if (!table) return [];
    const view = region.getBoundingClientRect();
    const head = table.querySelector("thead")?.getBoundingClientRect().bottom ?? view.top;
    return [...table.querySelectorAll("tbody tr")].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= head - 1 && b.bottom <= view.bottom + 1;
    }).map((r) => r.innerText.replace(/\\s+/g, " ").trim());`);
}

/** The number of history rows wholly visible in the table's scroll region. */
async function visibleHistoryRows(page) {
  return (await historyRowsInView(page)).length;
}

/** Scrolls the history to its end, as a user does to reach the pager's last rows; how far it went. */
export function scrollHistoryToEnd(page) {
  return page.s.execute(`${HISTORY_REGION}
    region.scrollTop = region.scrollHeight;
    return region.scrollTop;`);
}

/** Entries of the ledger that the history-counts case starts with: 100,000 under each outcome. */
const HISTORY_COUNTS_ROWS = 400000;

/** The layout cases that start with a filled ledger: the arguments of the fill tool after the file. */
export const LAYOUT_LEDGERS = { layout_history_counts: [String(HISTORY_COUNTS_ROWS), "--every-outcome"] };

export function layoutCases({ samples, artifacts }) {
  const shots = join(artifacts, "layout");
  const at = (caseName, size, suffix = "") => {
    mkdirSync(shots, { recursive: true });
    return join(shots, `${caseName}-${size.name}${suffix}.png`);
  };

  return {
    /** Replays with the latest-match banner, 21 history entries (a pager), a toast and a copied link. */
    async layout_replays(page, user) {
      // After the start-up scan, a new replay reaches the watcher: an upload of its own, which the
      // latest-match banner announces (a scan's uploads do not).
      await waitFor("the start-up scan", () => user.log().includes("Scan complete"), 20000);
      user.drop(samples, UPLOADED);
      await waitFor("the latest-match banner", async () => (await page.s.findAll("css selector", "[aria-label='Latest uploaded match']")).length > 0, 20000);

      // A short list (an upload and a failure): the toast of a retry leaves its rows' badges and
      // buttons clear, as nothing scrolls them from under it.
      writeFileSync(join(user.replays, "broken-1.StormReplay"), Buffer.alloc(2048, 1));
      await page.waitForText("Retry Failed (1)", "body", 20000);
      for (const size of WINDOW_SIZES) {
        await resizeViewport(page, size.width, size.height);
        // The retry takes the failed row away and brings it back; the toast lasts a few seconds,
        // so on a slow run it may be gone before both rows are back: then once more.
        for (let attempt = 1; ; attempt++) {
          await page.click("Retry Failed (1)");
          await page.waitForText("Retrying failed replays…", "[data-testid=toast-stack]");
          await page.waitForText("Retry Failed (1)", "body", 20000);
          await waitFor("two history rows", async () => (await historyRowCount(page)) === 2, 20000);
          if ((await toastCount(page)) > 0) break;
          if (attempt === 3) throw new Error("the toast went before the two rows were back, three times");
          await waitFor("the toast to go", async () => (await toastCount(page)) === 0, 20000);
        }
        assertNoProblems(await auditCover(page, "[data-testid=toast]", "#replay-history-table tbody tr"), `toast over a short list at ${size.name}`);
        await page.screenshot(at("layout_replays", size, "-short-toast"));
        const covered = await toastOverLastRow(page);
        assertNoProblems(covered, `toast over a short list at ${size.name}`);
        await dismissToasts(page);
      }

      // The retries' scan summary goes, as the longer list is met without it.
      await page.click("Dismiss scan summary");

      for (let i = 2; i <= 20; i++) writeFileSync(join(user.replays, `broken-${i}.StormReplay`), Buffer.alloc(2048, i));
      await page.waitForText("1–20 of 21", "body", 20000);

      for (const size of WINDOW_SIZES) {
        await resizeViewport(page, size.width, size.height);
        await page.screenshot(at("layout_replays", size));
        assertNoProblems(await auditLayout(page), `Replays at ${size.name}`);
        assertNoProblems(await wrapped(page, "[role=tablist], [role=tab], [data-testid=watcher-pill]"), `wrapped tabs at ${size.name}`);
        const rows = await visibleHistoryRows(page);
        if (rows < 3) throw new Error(`Replays at ${size.name}: ${rows} history rows in view`);

        // A toast stays clear of the controls under it (the pager's Previous and Next).
        await page.click("Retry Failed (20)");
        await page.waitForText("Retrying failed replays…", "[data-testid=toast-stack]");
        await page.waitForText("1–20 of 21", "body", 20000);
        assertNoProblems(await auditCover(page, "[data-testid=toast]"), `toast at ${size.name}`);
        await page.screenshot(at("layout_replays", size, "-toast"));
        const covered = await toastOverLastRow(page);
        assertNoProblems(covered, `toast over the last row at ${size.name}`);
        await dismissToasts(page);

        // The "Copied!" bubble covers no control but its own button.
        await page.click("Copy Link", { exact: false });
        await waitFor("the copy bubble", async () => (await page.text("[data-testid=copy-status]")).trim() !== "");
        await page.screenshot(at("layout_replays", size, "-copied"));
        assertNoProblems(await auditCover(page, "[data-testid=copy-status]"), `copy bubble at ${size.name}`);
      }
    },

    /** Replays over a ledger of 400,000 entries: six-digit counts in every tab but Processing. */
    async layout_history_counts(page) {
      const fmt = (n) => page.s.execute("return new Intl.NumberFormat().format(arguments[0]);", [n]);
      await page.waitForText(`1–20 of ${await fmt(HISTORY_COUNTS_ROWS)}`, "body", 30000);
      const quarter = await fmt(HISTORY_COUNTS_ROWS / 4);
      for (const tab of ["success", "duplicate", "skipped", "failed"]) {
        await waitFor(`the ${tab} tab's count`, async () => (await page.text(`#history-tab-${tab}`)).includes(quarter), 20000);
      }
      for (const size of WINDOW_SIZES) {
        await resizeViewport(page, size.width, size.height);
        await page.screenshot(at("layout_history_counts", size));
        assertNoProblems(await auditLayout(page), `Replays at ${size.name}`);
        // The row of tabs may take a second line here; each tab stays whole on one.
        assertNoProblems(await wrapped(page, "[role=tab]"), `wrapped tabs at ${size.name}`);
        assertNoProblems(await tabsOutOfView(page), `history tabs at ${size.name}`);
      }
    },

    /** Live Scout with a live roster of two teams whose BattleTags are as long as the game allows. */
    async layout_scout(page, user) {
      const game = startGameStandIn(user);
      try {
        await page.nav("Live Scout");
        await page.click("Enable Live Lobby Scout", { exact: false });
        await page.waitForText("Waiting for a Match Loading Screen…");
        await waitFor("the watched folders", async () => (await page.s.findAll("css selector", "[data-testid=lobby-folders]")).length > 0);
        for (const size of WINDOW_SIZES) {
          await resizeViewport(page, size.width, size.height);
          await page.screenshot(at("layout_scout", size, "-waiting"));
          assertNoProblems(await auditLayout(page), `Live Scout waiting at ${size.name}`);
        }
        // The system's temporary folder, one of the folders the poller watches; the file is written
        // after the poller's first lookup, as the game writes it during a loading screen.
        const lobbyFolder = join(user.tmp, "Heroes of the Storm");
        await waitFor("the poller's first lookup", () => user.log().includes("Watching for live battlelobby in"), 15000);
        mkdirSync(join(lobbyFolder, "TempWriteReplayP1"), { recursive: true });
        writeFileSync(join(lobbyFolder, "TempWriteReplayP1", "replay.server.battlelobby"), lobbyWithTags(samples, LONG_TAGS));
        await waitFor("ten players", async () => (await page.s.findAll("css selector", "[data-testid=player-row]")).length === 10, 30000);
        await waitFor("the lookup to end", async () => !(await page.text("[data-testid=live-scout-page]")).includes("Scouting…"), 20000);
        const tags = await page.s.execute("return [...document.querySelectorAll('[data-testid=player-row] th button')].map((b) => b.title);");
        if (JSON.stringify(tags) !== JSON.stringify(LONG_TAGS.map((t) => `Open ${t} on Tarvix`))) {
          throw new Error(`the roster shows ${JSON.stringify(tags)}`);
        }
        for (const size of WINDOW_SIZES) {
          await resizeViewport(page, size.width, size.height);
          await page.screenshot(at("layout_scout", size));
          assertNoProblems(await auditLayout(page), `Live Scout at ${size.name}`);
          assertNoProblems(await namesPastTheirCell(page), `player names at ${size.name}`);
          await page.inPage("document.querySelector('[data-testid=team-0]').scrollIntoView({ block: 'start' }); requestAnimationFrame(() => done(null));");
          await page.screenshot(at("layout_scout", size, "-teams"));
          assertNoProblems(await auditLayout(page), `Live Scout's teams at ${size.name}`);
          assertNoProblems(await wrapped(page, "[data-testid^=team-] thead th, [data-testid=party-chip], [data-testid=hero-chip]"), `wrapped at ${size.name}`);
          const sideways = await page.s.execute(
            "return [...document.querySelectorAll('[data-testid^=team-] [role=region]')].map((r) => r.scrollWidth - r.clientWidth);",
          );
          if (sideways.some((px) => px > 0)) throw new Error(`team tables at ${size.name} scroll sideways by ${sideways} px`);
          const [blue, red] = await columnEdges(page, "[data-testid^=team-] table");
          if (JSON.stringify(blue) !== JSON.stringify(red)) {
            throw new Error(`team columns at ${size.name}: ${JSON.stringify(blue)} against ${JSON.stringify(red)}`);
          }
        }
      } finally {
        game.stop();
      }
    },

    /**
     * Settings with a paired account and thirteen account folders (three more than the limit): twelve
     * with a replay, and the user's own folder whose Replays/Multiplayer is still empty, which counts
     * against the limit as much and so is listed too.
     */
    async layout_settings(page, user) {
      for (let i = 1; i <= 12; i++) {
        const toon = join(user.accounts, "1234", `1-Hero-1-${1000 + i}`, "Replays", "Multiplayer");
        user.drop(samples, UPLOADED, toon, `Match ${i}.StormReplay`);
      }
      await page.nav("Settings");
      await page.click("Connect Tarvix Account");
      await page.waitForText("Disconnect", "body", 20000);
      await waitFor("thirteen account folders", async () => (await page.s.findAll("css selector", "[id^=acct-folder-]")).length === 13);
      await page.find(`#acct-folder-${TOON}`);
      await page.waitForText("13 local Qirn account folders were found", "body", 20000);
      for (const size of WINDOW_SIZES) {
        await resizeViewport(page, size.width, size.height);
        await page.inPage("document.querySelector('[data-testid=settings-page]').scrollTop = 0; requestAnimationFrame(() => done(null));");
        await page.screenshot(at("layout_settings", size));
        assertNoProblems(await auditLayout(page), `Settings at ${size.name}`);
        const grid = await page.find("[data-testid=account-folder-grid]");
        await page.inPage("arguments[0].scrollIntoView({ block: 'start' }); requestAnimationFrame(() => done(null));", [{ [ELEMENT]: grid }]);
        await page.screenshot(at("layout_settings", size, "-folders"));
        assertNoProblems(await auditLayout(page), `Settings' account folders at ${size.name}`);
        if (size.height >= 1000) {
          const hidden = await page.s.execute("const g = arguments[0]; return g.scrollHeight - g.clientHeight;", [{ [ELEMENT]: grid }]);
          if (hidden > 0) throw new Error(`account folders at ${size.name}: ${hidden} px of the list hidden in its own scroll box`);
        }
      }

      // The folder limit also shows on Replays: its banner, and its button in the top bar.
      await page.nav("Replays");
      await page.waitForText("Choose Account Folders");
      for (const size of WINDOW_SIZES) {
        await resizeViewport(page, size.width, size.height);
        await page.screenshot(at("layout_settings", size, "-replays"));
        assertNoProblems(await auditLayout(page), `Replays with the folder limit at ${size.name}`);
      }
    },
  };
}
