// Browser cases of the window's layout: each screen, filled as a user meets it, at the smallest
// window size (800x560) and a large one (1920x1080). At each size the case keeps a screenshot
// "<case>-<size>.png" and checks what would look broken: overlapping or cut texts and controls,
// toasts and bubbles over controls, team tables whose columns do not line up, lists that hide
// entries although the window has room.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { LOBBY, startGameStandIn, UPLOADED } from "./browser_harness.mjs";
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

/** The history rows wholly visible in the table's scroll region. */
function visibleHistoryRows(page) {
  return page.s.execute(`
    const table = document.querySelector("#replay-history-table");
    if (!table) return 0;
    let region = table.parentElement;
    while (region && getComputedStyle(region).overflowY === "visible") region = region.parentElement;
    const view = region.getBoundingClientRect();
    const head = table.querySelector("thead")?.getBoundingClientRect().bottom ?? view.top;
    return [...table.querySelectorAll("tbody tr")].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= head - 1 && b.bottom <= view.bottom + 1;
    }).length;`);
}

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
      for (let i = 1; i <= 20; i++) writeFileSync(join(user.replays, `broken-${i}.StormReplay`), Buffer.alloc(2048, i));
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
        await page.screenshot(at("layout_replays", size, "-toast"));
        assertNoProblems(await auditCover(page, "[data-testid=toast]"), `toast at ${size.name}`);
        await page.click("Dismiss notification");

        // The "Copied!" bubble covers no control but its own button.
        await page.click("Copy Link", { exact: false });
        await waitFor("the copy bubble", async () => (await page.text("[data-testid=copy-status]")).trim() !== "");
        await page.screenshot(at("layout_replays", size, "-copied"));
        assertNoProblems(await auditCover(page, "[data-testid=copy-status]"), `copy bubble at ${size.name}`);
      }
    },

    /** Live Scout with a live roster of two teams. */
    async layout_scout(page, user) {
      const game = startGameStandIn(user);
      try {
        await page.nav("Live Scout");
        await page.click("Enable Live Lobby Scout", { exact: false });
        await page.waitForText("Waiting for a Match Loading Screen…");
        // The system's temporary folder, one of the folders the poller watches; the file is written
        // after the poller's first lookup, as the game writes it during a loading screen.
        const lobbyFolder = join(user.tmp, "Heroes of the Storm");
        await waitFor("the poller's first lookup", () => user.log().includes("Watching for live battlelobby in"), 15000);
        user.drop(samples, LOBBY, join(lobbyFolder, "TempWriteReplayP1"), "replay.server.battlelobby");
        await waitFor("ten players", async () => (await page.s.findAll("css selector", "[data-testid=player-row]")).length === 10, 30000);
        await waitFor("the lookup to end", async () => !(await page.text("[data-testid=live-scout-page]")).includes("Scouting…"), 20000);
        for (const size of WINDOW_SIZES) {
          await resizeViewport(page, size.width, size.height);
          await page.screenshot(at("layout_scout", size));
          assertNoProblems(await auditLayout(page), `Live Scout at ${size.name}`);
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

    /** Settings with a paired account and twelve account folders (two more than the limit). */
    async layout_settings(page, user) {
      for (let i = 1; i <= 12; i++) {
        const toon = join(user.accounts, "1234", `1-Hero-1-${1000 + i}`, "Replays", "Multiplayer");
        user.drop(samples, UPLOADED, toon, `Match ${i}.StormReplay`);
      }
      await page.nav("Settings");
      await page.click("Connect Tarvix Account");
      await page.waitForText("Disconnect", "body", 20000);
      await waitFor("twelve account folders", async () => (await page.s.findAll("css selector", "[id^=acct-folder-]")).length === 12);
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
