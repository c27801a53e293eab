// What every browser test shares: a private user for the real program (HOME, XDG folders, runtime
// and temporary folders, a stand-in web browser that only records the addresses it is asked to
// open), WebKitWebDriver starting `tarvix-uploader --automation` in dry-run mode as its browser,
// and small helpers to find, click, type, wait and keep screenshots.
import { spawn } from "node:child_process";
import {
  chmodSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ELEMENT, Session, removeTree, startDriver, stopDriver, waitFor } from "./webdriver.mjs";

// Replays of the sample folder and what the dry run makes of them: the only one of a supported
// patch and mode is uploaded, the mock refuses a match that everyone left, the rest are skipped.
export const UPLOADED = "IndustrialDistrictMacPlayers1_91418.StormReplay";
export const REFUSED = "LostCavernTeamAllLeft1.StormReplay";
export const AI_MATCH = "AIBraxisHoldout1_90670.StormReplay";
export const OLD_PATCH = "HanamuraSL1_89566.StormReplay";
export const LOBBY = "ARAM1_89754.battlelobby";

/** The toon folder that the replays are dropped into (region 1, realm 1, id 1111). */
export const TOON = "1-Hero-1-1111";

/**
 * A private user: nothing the program reads or writes lies outside `root`. Links of the page open
 * in the stand-in browser, a script that appends each address to `openedUrls`. No session bus is
 * reachable, so the credential store falls back to its file in the private data folder.
 */
export class PrivateUser {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), "tarvix-browser-"));
    this.home = join(this.root, "home");
    this.tmp = join(this.root, "tmp");
    this.runtimeDir = join(this.root, "run");
    this.accounts = join(this.home, "Documents", "Heroes of the Storm", "Accounts");
    this.replays = join(this.accounts, "1234", TOON, "Replays", "Multiplayer");
    this.openedUrlsFile = join(this.root, "opened-urls");
    this.dataDir = join(this.home, ".local", "share", "com.tarvix.uploader");
    for (const dir of [this.replays, this.tmp, this.runtimeDir]) mkdirSync(dir, { recursive: true, mode: 0o700 });
    chmodSync(this.runtimeDir, 0o700);
    this.installBrowserStandIn();
  }

  installBrowserStandIn() {
    const script = join(this.root, "browser.sh");
    writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.openedUrlsFile}'\n`);
    chmodSync(script, 0o755);
    const apps = join(this.home, ".local", "share", "applications");
    mkdirSync(apps, { recursive: true });
    writeFileSync(
      join(apps, "tarvix-e2e-browser.desktop"),
      [
        "[Desktop Entry]",
        "Type=Application",
        "Name=Recording browser",
        `Exec=${script} %u`,
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;",
        "NoDisplay=true",
        "",
      ].join("\n"),
    );
    mkdirSync(join(this.home, ".config"), { recursive: true });
    writeFileSync(
      join(this.home, ".config", "mimeapps.list"),
      "[Default Applications]\nx-scheme-handler/http=tarvix-e2e-browser.desktop\nx-scheme-handler/https=tarvix-e2e-browser.desktop\n",
    );
  }

  env(extra = {}) {
    const keep = ["PATH", "DISPLAY", "XAUTHORITY", "LANG", "LC_ALL", "WAYLAND_DISPLAY"];
    const env = {};
    for (const k of keep) if (process.env[k] !== undefined) env[k] = process.env[k];
    return {
      ...env,
      HOME: this.home,
      XDG_DATA_HOME: join(this.home, ".local", "share"),
      XDG_CONFIG_HOME: join(this.home, ".config"),
      XDG_CACHE_HOME: join(this.home, ".cache"),
      XDG_STATE_HOME: join(this.home, ".local", "state"),
      XDG_RUNTIME_DIR: this.runtimeDir,
      TMPDIR: this.tmp,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(this.root, "no-bus")}`,
      NO_AT_BRIDGE: "1",
      // Whatever the program asks of a host other than this machine (its update feed, outside the
      // dry run) goes to a proxy that refuses at once, so no test reaches out; loopback addresses,
      // where the fake service listens, are never proxied.
      http_proxy: "http://127.0.0.1:9",
      https_proxy: "http://127.0.0.1:9",
      no_proxy: "localhost,127.0.0.1,::1",
      TARVIX_DRY_RUN: "1",
      TARVIX_LOG_LEVEL: "debug",
      ...extra,
    };
  }

  /**
   * A Proton prefix in this user's Steam library (compatdata of app `appId`), as Steam makes it:
   * drive_c/users/steamuser and Public. Answers the prefix and its user's folder.
   */
  protonPrefix(appId) {
    const prefix = join(this.home, ".local", "share", "Steam", "steamapps", "compatdata", String(appId), "pfx");
    const userDir = join(prefix, "drive_c", "users", "steamuser");
    for (const dir of [userDir, join(prefix, "drive_c", "users", "Public")]) mkdirSync(dir, { recursive: true });
    return { prefix, userDir };
  }

  /** Copies a sample replay (or lobby file) into `folder` under `as` (default: its own name). */
  drop(samples, name, folder = this.replays, as = name) {
    mkdirSync(folder, { recursive: true });
    copyFileSync(join(samples, name), join(folder, as));
    return join(folder, as);
  }

  openedUrls() {
    return existsSync(this.openedUrlsFile) ? readFileSync(this.openedUrlsFile, "utf8").split("\n").filter(Boolean) : [];
  }

  log() {
    const file = join(this.dataDir, "logs", "tarvix-uploader.log");
    return existsSync(file) ? readFileSync(file, "utf8") : "";
  }

  /** Ids of the processes working in this user's folders (the program runs in its HOME). */
  processes() {
    const ids = [];
    for (const pid of readdirSync("/proc")) {
      if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
      try {
        if (readlinkSync(`/proc/${pid}/cwd`).startsWith(this.root)) ids.push(Number(pid));
      } catch {
        // gone, or not ours to read
      }
    }
    return ids;
  }

  /** Waits for the program (and its web processes) to end, ends stragglers by id, removes the folders. */
  async remove() {
    const deadline = Date.now() + 10000;
    while (this.processes().length > 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    for (const pid of this.processes()) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    await removeTree(this.root);
  }
}

/**
 * A stand-in for the running game: a copy of `sleep` started under the game's executable name, so
 * the program's process list (argv[0] of each process) sees the game running; `env` is its
 * environment (a WINEPREFIX there names the prefix the game runs in). Ended by `stop`.
 */
export function startGameStandIn(user, env = {}) {
  const child = spawn("/bin/sleep", ["600"], { argv0: "HeroesOfTheStorm_x64.exe", stdio: "ignore", cwd: user.root, env });
  return { stop: () => child.kill("SIGKILL"), pid: child.pid };
}

/** XPath literal of any text (quotes included). */
function xpathText(text) {
  if (!text.includes("'")) return `'${text}'`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

/** The page of one program run, with the actions a user has. */
export class Page {
  constructor(session) {
    this.s = session;
  }

  /** Resolves with what the page script passes to `done`. */
  inPage(body, args = []) {
    return this.s.executeAsync(`const done = arguments[arguments.length - 1]; ${body}`, args);
  }

  /** A command through the page's shell: {ok, value} or {ok: false, error}. */
  invoke(cmd, args = {}) {
    return this.inPage(
      `window.__TARVIX_SHELL__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
      [cmd, args],
    );
  }

  /** Saves the program's settings with `change` over the saved ones. */
  async saveConfig(change) {
    const config = await this.invoke("get_config");
    if (!config.ok) throw new Error(`get_config: ${JSON.stringify(config)}`);
    const saved = await this.invoke("set_config", { config: { ...config.value, ...change } });
    if (!saved.ok) throw new Error(`set_config: ${JSON.stringify(saved)}`);
  }

  /** Opens Settings' "Clear history…" dialog; answers its confirming button, not yet pressed. */
  async openClearHistory() {
    await this.nav("Settings");
    await this.click("Clear history…", { exact: false });
    await this.waitForText("Clear upload history?", "[role=dialog]");
    const confirm = await this.s.findAll("xpath", "//*[@role='dialog']//button[normalize-space()='Clear history']");
    if (confirm.length !== 1) throw new Error("no Clear history button in the dialog");
    return confirm[0];
  }

  /** The visible text of the whole page (or of the first element matching `css`). */
  text(css = "body") {
    return this.s.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : '';", [css]);
  }

  async waitForText(needle, css = "body", timeoutMs = 15000) {
    return waitFor(`"${needle}" in ${css}`, async () => (await this.text(css)).includes(needle), timeoutMs);
  }

  /** The first visible button or link whose text (or accessible name) is `label`. */
  async control(label, { exact = true } = {}) {
    const t = xpathText(label);
    const match = exact ? `normalize-space()=${t} or @aria-label=${t}` : `contains(normalize-space(), ${t}) or contains(@aria-label, ${t})`;
    return waitFor(`control "${label}"`, async () => {
      const found = await this.s.findAll("xpath", `//*[self::button or self::a or @role='tab'][${match}]`);
      return found[0];
    });
  }

  /** Clicks the control `label`, brought to the middle of its scrolling screen first (the driver
   * scrolls only the document, never the screen's own scroll area). */
  async click(label, options) {
    await this.clickElement(await this.control(label, options));
  }

  /** Clicks `element` once it stands still: screens that are still loading move their controls. */
  async clickElement(element) {
    await this.inPage(
      `const el = arguments[0];
       const where = () => JSON.stringify(el.getBoundingClientRect());
       const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
       (async () => {
         for (let i = 0; i < 40; i++) {
           el.scrollIntoView({ block: "center" });
           const before = where();
           await frame();
           await new Promise((r) => setTimeout(r, 50));
           if (where() === before) break;
         }
         done(null);
       })();`,
      [{ [ELEMENT]: element }],
    );
    await this.s.click(element);
  }

  async find(css) {
    return waitFor(`element ${css}`, async () => (await this.s.findAll("css selector", css))[0]);
  }

  /**
   * Waits for the page to come to rest: entrance animations (fades, slides) end, then two frames
   * are drawn. Endless ones (pulsing dots, spinners) never end and are not waited for. A toast
   * still sliding in sits lower than where it stays, so nothing is measured or shot before this.
   */
  atRest() {
    return this.inPage(`
      const finite = () => document.getAnimations().filter((a) => a.playState === "running" &&
        a.effect && a.effect.getComputedTiming().endTime !== Infinity);
      Promise.race([Promise.all(finite().map((a) => a.finished.catch(() => null))), new Promise((r) => setTimeout(r, 1500))])
        .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));`).catch(() => undefined);
  }

  /** Keeps a screenshot of the window once the page has come to rest. */
  async screenshot(file) {
    await this.atRest();
    writeFileSync(file, await this.s.screenshot());
  }

  /** Goes to an in-app route through the sidebar, as a user would. */
  async nav(label) {
    await this.click(label);
  }
}

/**
 * Runs `body(page, user, driver)` against a fresh program: WebKitWebDriver starts `binary
 * --automation` with the user's environment (the program is the driver's child process); the page
 * is ready once the store has loaded. The program and the driver end with the session; the private
 * folders are removed afterwards.
 */
export async function withProgram({ driverPath, binary, user, env = {} }, body) {
  const driver = await startDriver(driverPath, user.env(env));
  let session;
  try {
    session = await Session.create(driver.base, { "webkitgtk:browserOptions": { binary, args: ["--automation"] } });
    await session.setTimeouts({ script: 20000, implicit: 0 });
    const page = new Page(session);
    await waitFor("the page", async () => (await session.url()).startsWith("tarvix://localhost/"), 20000);
    await waitFor("the Replays screen", async () => (await page.text()).includes("Replay Queue"), 20000);
    await body(page, user, driver);
  } catch (e) {
    e.driverLog = driver.log();
    throw e;
  } finally {
    if (session) await session.delete().catch(() => undefined);
    await stopDriver(driver);
  }
}
