// Browser cases of what a scan and a replay scout tell: the scan's summary, the counters and the
// history tabs agree, also on a rescan and after the history is cleared; a replay's lobby shows
// its players, not those who only watched. Screenshots at the window's smallest and a large size.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { AI_MATCH, OLD_PATCH, TOON, UPLOADED } from "./browser_harness.mjs";
import { WINDOW_SIZES, assertNoProblems, auditLayout, resizeViewport } from "./layout.mjs";
import { waitFor } from "./webdriver.mjs";

/** A custom match of ten players watched by observers. */
const OBSERVED = "CustomBattlefieldofEternity1_65006.StormReplay";

/** The outcomes of the scans of files that the program logged (not those of an empty folder),
 * oldest first, as {total, duplicates, skipped, uploaded, errors}. */
function loggedScans(user) {
  return [...user.log().matchAll(/Scan complete: ScanCompletePayload \{ processed: \d+, total: (\d+), duplicates: (\d+), skipped: (\d+), uploaded: (\d+), errors: (\d+)/g)]
    .map((m) => ({ total: +m[1], duplicates: +m[2], skipped: +m[3], uploaded: +m[4], errors: +m[5] }))
    .filter((scan) => scan.total > 0);
}

/** The five counters and the six tab counts. */
function counts(page) {
  return page.s.execute(`
    const num = (css) => Number((document.querySelector(css)?.innerText ?? "").replace(/[^0-9]/g, ""));
    const out = {};
    for (const id of ["total", "successful", "duplicates", "skipped", "failed"]) out[id] = num("[data-testid=stat-" + id + "]");
    for (const t of document.querySelectorAll("[role=tab][id^=history-tab-]")) out["tab:" + t.id.slice(12)] = num("#" + t.id + " span");
    return out;`);
}

/** Waits until `probe` answers `expected`; on a timeout the error names the last answer. */
async function settlesTo(what, probe, expected, timeoutMs = 15000) {
  let last;
  await waitFor(what, async () => {
    last = await probe();
    return canonical(last) === canonical(expected);
  }, timeoutMs).catch(() => same(last, expected, what));
}

/** JSON text with the keys of objects sorted (the driver answers objects in any key order). */
const canonical = (value) => JSON.stringify(value, (_, v) => (v && typeof v === "object" && !Array.isArray(v) ? Object.fromEntries(Object.entries(v).sort()) : v));

function same(actual, expected, what) {
  if (canonical(actual) !== canonical(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

export function replayCases({ samples, artifacts }) {
  const shot = async (page, name) => {
    mkdirSync(join(artifacts, "layout"), { recursive: true });
    for (const size of WINDOW_SIZES) {
      await resizeViewport(page, size.width, size.height);
      await page.screenshot(join(artifacts, "layout", `${name}-${size.name}.png`));
      assertNoProblems(await auditLayout(page), `${name} at ${size.name}`);
    }
  };

  return {
    /**
     * A folder of copies: three of an uploaded match, three of a match the policy skips, one more
     * skipped match. The scan, a rescan of the unchanged folder and the rescan after "Clear
     * history" tell the same story in their summaries, counters and tabs.
     */
    async scan_counters(page, user) {
      // The start-up scan (of the default folder, 2 s after launch) first: run after the folder
      // change, it would find every copy known and take the first scan's summary off the page.
      await waitFor("the start-up scan", async () => /Scan complete: /.test(user.log()), 30000);
      const root = join(user.home, "copies");
      const folder = join(root, "1234", TOON, "Replays", "Multiplayer");
      for (const i of [1, 2, 3]) user.drop(samples, UPLOADED, folder, `Uploaded ${i}.StormReplay`);
      for (const i of [1, 2, 3]) user.drop(samples, AI_MATCH, folder, `AI ${i}.StormReplay`);
      user.drop(samples, OLD_PATCH, folder);
      await page.saveConfig({ replay_directory: root });

      // First scan: one upload; the two other copies of it and of the AI match are duplicates.
      await page.waitForText("Scan complete: 1 uploaded, 4 duplicates, 2 skipped (7 files)", "body", 30000);
      const first = { total: 7, duplicates: 4, skipped: 2, uploaded: 1, errors: 0 };
      same(loggedScans(user), [first], "first scan");
      const history = { total: 3, successful: 1, duplicates: 0, skipped: 2, failed: 0 };
      const tabs = (h) => ({ "tab:all": h.total, "tab:processing": 0, "tab:success": h.successful, "tab:duplicate": h.duplicates, "tab:skipped": h.skipped, "tab:failed": h.failed });
      await settlesTo("the counters after the scan", () => counts(page), { ...history, ...tabs(history) });

      // A rescan of the unchanged folder: the upload is a duplicate now; nothing else changes.
      await page.click("Scan Folder");
      await waitFor("the rescan", async () => loggedScans(user).length === 2, 30000);
      same(loggedScans(user)[1], { total: 7, duplicates: 5, skipped: 2, uploaded: 0, errors: 0 }, "rescan");
      same(await counts(page), { ...history, ...tabs(history) }, "counters after the rescan");

      // Clear history: the rescan finds the uploaded match on the service (the mock remembers it),
      // and the history shows it as a duplicate, as the Data card promises.
      await page.clickElement(await page.openClearHistory());
      await page.nav("Replays");
      await waitFor("the rescan after clearing", async () => loggedScans(user).length === 3, 30000);
      same(loggedScans(user)[2], { total: 7, duplicates: 5, skipped: 2, uploaded: 0, errors: 0 }, "rescan after clearing");
      const cleared = { total: 3, successful: 0, duplicates: 1, skipped: 2, failed: 0 };
      await settlesTo("the counters after clearing", () => counts(page), { ...cleared, ...tabs(cleared) });
      await page.clickElement(await page.find("#history-tab-duplicate"));
      await waitFor("the duplicate's row", async () => (await page.text("#replay-history-table tbody")).includes("Uploaded "));
      await shot(page, "scan_counters");
    },

    /** Scouting a custom match with observers shows its ten players, five a team. */
    async scout_observers(page, user) {
      user.drop(samples, OBSERVED);
      await page.nav("Live Scout");
      await page.click("Preview with Latest Replay", { exact: false });
      await page.waitForText("REPLAY LOBBY PREVIEW", "[data-testid=live-scout-page]", 20000);
      const teams = await waitFor("the replay's players", async () => {
        const t = await page.s.execute(
          "return [0, 1].map((t) => document.querySelectorAll('[data-testid=team-' + t + '] [data-testid=player-row]').length);",
        );
        return t[0] + t[1] > 0 && !(await page.text("[data-testid=live-scout-page]")).includes("Scouting…") ? t : false;
      }, 20000);
      same(teams, [5, 5], "players a team");
      await shot(page, "scout_observers");
    },
  };
}
