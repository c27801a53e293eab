// End-to-end test of the program's window: WebKitWebDriver starts the program (with its automation
// switch) as its browser, and the steps below run against the real GTK window and WebKit page.
//   node window_e2e.mjs --version x.y.z --driver WebKitWebDriver --binary prog [--binary prog2 ...] --artifacts dir
// The version is the one the programs were built with (the top CMakeLists.txt's project(VERSION),
// which CMake passes on).
// Each program runs in dry-run mode with a private home. A failing step saves a screenshot
// "<program>/<step>-failed.png" under the artefacts folder; a passing run keeps
// "<program>/window.png". Exit code 77: no display to run on.
import { deepStrictEqual } from "node:assert";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { Session, removeTree, startDriver, stopDriver, waitFor } from "./webdriver.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

function options(name) {
  return process.argv.flatMap((arg, i) => (arg === `--${name}` && i + 1 < process.argv.length ? [process.argv[i + 1]] : []));
}

const driverPath = option("driver", "WebKitWebDriver");
const binaries = options("binary");
const artifactsRoot = option("artifacts", join(process.cwd(), "e2e-artifacts"));
const programVersion = option("version", "");
if (binaries.length === 0 || programVersion === "") {
  console.error("usage: window_e2e.mjs --version <x.y.z> --binary <program> [--driver WebKitWebDriver] [--artifacts dir]");
  process.exit(2);
}
if (!process.env.DISPLAY && !process.env.WAYLAND_DISPLAY) {
  console.log("window_e2e skipped: no display server (run it under xvfb-run)");
  process.exit(77);
}

/** The environment of one run: a private home, so the program reads and writes nothing of the user's. */
function privateEnv(home) {
  const runtimeDir = join(home, "run");
  mkdirSync(runtimeDir, { mode: 0o700 });
  return {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, ".local/share"),
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_CACHE_HOME: join(home, ".cache"),
    XDG_RUNTIME_DIR: runtimeDir,
    TARVIX_DRY_RUN: "1",
  };
}

/** Runs `script` (a function body taking `done`) in the page and resolves with what it passes. */
function inPage(session, body, args = []) {
  return session.executeAsync(`const done = arguments[arguments.length - 1]; ${body}`, args);
}

/** Invokes a command through the page's shell; resolves with {ok, value} or {ok: false, error}. */
function invoke(session, cmd, args = {}) {
  return inPage(
    session,
    `window.__TARVIX_SHELL__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
    [cmd, args],
  );
}

function assertEqual(actual, expected, what) {
  try {
    deepStrictEqual(actual, expected);
  } catch {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

const steps = [
  ["page loads from the embedded assets", async (s) => {
    await waitFor("the page", async () => (await s.url()).startsWith("tarvix://localhost/"));
    await waitFor("the shell global", () => s.execute("return document.readyState === 'complete' && !!window.__TARVIX_SHELL__"));
    assertEqual(await s.title(), "Tarvix Replay Uploader", "title");
    assertEqual(await s.execute("return window.__TARVIX_SHELL__.webviewLabel"), "main", "webview label");
  }],
  ["granted shell command answers", async (s) => {
    assertEqual(await invoke(s, "plugin:app|version"), { ok: true, value: programVersion }, "app version");
  }],
  ["command outside the permissions is refused", async (s) => {
    assertEqual(await invoke(s, "plugin:window|set_title", { value: "x" }),
      { ok: false, error: "Command plugin:window|set_title not allowed by ACL" }, "set_title");
    assertEqual(await invoke(s, "plugin:opener|open_path", { path: "/" }),
      { ok: false, error: "Command plugin:opener|open_path not allowed by ACL" }, "open_path");
  }],
  ["unknown command is not found", async (s) => {
    assertEqual(await invoke(s, "no_such_command"), { ok: false, error: "Command no_such_command not found" }, "unknown");
  }],
  ["opener refuses other schemes", async (s) => {
    assertEqual(await invoke(s, "plugin:opener|open_url", { url: "file:///etc/passwd" }),
      { ok: false, error: "Not allowed to open url file:///etc/passwd" }, "file url");
  }],
  ["program command round trip", async (s) => {
    const probe = await invoke(s, "harness_echo", { a: 1 });
    if (!probe.ok && probe.error === "Command harness_echo not found") {
      // The real program: its own commands, against the dry-run backend.
      const config = await invoke(s, "get_config");
      if (!config.ok || !("replay_directory" in config.value)) throw new Error(`get_config: ${JSON.stringify(config)}`);
      const status = await invoke(s, "get_watcher_status");
      assertEqual(status.ok && status.value.dry_run, true, "watcher status in dry-run mode");
      const refused = await invoke(s, "validate_directory", {});
      if (refused.ok) throw new Error("validate_directory without its path was accepted");
      return;
    }
    assertEqual(probe, { ok: true, value: { a: 1 } }, "echo");
    assertEqual(await invoke(s, "harness_fail"), { ok: false, error: "harness failure" }, "failure text");
  }],
  ["events reach a listener as data, never as markup", async (s) => {
    const probe = await invoke(s, "harness_echo", {});
    if (!probe.ok) return; // only the harness can emit on request
    const delivered = await inPage(s, `
      const shell = window.__TARVIX_SHELL__;
      const handler = shell.transformCallback((message) => done(message));
      shell.invoke("plugin:event|listen", { event: "e2e-event", target: { kind: "Any" }, handler })
        .then(() => shell.invoke("harness_emit", { event: "e2e-event", payload: { text: "<img src=x onerror=alert(1)>" } }))
        .catch((e) => done({ error: e }));`);
    assertEqual(delivered.event, "e2e-event", "event name");
    assertEqual(delivered.payload, { text: "<img src=x onerror=alert(1)>" }, "payload");
    if (typeof delivered.id !== "number") throw new Error("no subscription number");
  }],
  ["policy refuses outside and inline scripts", async (s) => {
    const result = await inPage(s, `
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
      const inline = document.createElement("script");
      inline.textContent = "window.__inlineRan = true;";
      document.head.appendChild(inline);
      const remote = document.createElement("script");
      remote.src = "http://127.0.0.1:9/x.js";
      remote.onerror = () => setTimeout(() => done({ inlineRan: !!window.__inlineRan, violations }), 200);
      document.head.appendChild(remote);`);
    assertEqual(result.inlineRan, false, "inline script ran");
    if (!result.violations.some((d) => d.startsWith("script-src"))) {
      throw new Error(`no script-src violation reported: ${JSON.stringify(result.violations)}`);
    }
  }],
  ["the page may show notifications", async (s) => {
    const state = await s.execute(`
      const before = [typeof Notification, Notification.permission];
      new Notification("Tarvix Replay Uploader", { body: "<b>not markup</b>" });
      return before;`);
    assertEqual(state, ["function", "granted"], "notification object and permission");
    const notices = await invoke(s, "harness_notices");
    if (notices.ok) {
      // The harness records what reached the desktop: the text as it was, never interpreted.
      await waitFor("the notice", async () => (await invoke(s, "harness_notices")).value.length > 0);
      assertEqual((await invoke(s, "harness_notices")).value,
        [{ title: "Tarvix Replay Uploader", body: "<b>not markup</b>" }], "notices");
    }
  }],
  ["the page keeps local storage", async (s) => {
    const stored = await s.execute(`
      localStorage.setItem("tarvix.e2e", "kept");
      return [window.origin, localStorage.getItem("tarvix.e2e")];`);
    assertEqual(stored, ["tarvix://localhost", "kept"], "origin and stored value");
  }],
  ["navigation stays on the page's scheme", async (s) => {
    const before = await s.url();
    await s.execute("window.location.href = 'https://example.org/'; return null;");
    await new Promise((r) => setTimeout(r, 500));
    assertEqual(await s.url(), before, "address after navigating away");
  }],
  ["elements can be found and clicked", async (s) => {
    const root = await s.find("css selector", "#root");
    if (!root) throw new Error("no #root");
    const links = await s.findAll("css selector", "#root a[href^='/'], #root nav button");
    if (links.length > 0) await s.click(links[links.length - 1]);
    else await s.click(root);
    await waitFor("the page after the click", async () => (await s.url()).startsWith("tarvix://localhost/"));
  }],
  ["screenshot of the window", async (s) => {
    const png = await s.screenshot();
    if (png.length < 100 || png.subarray(1, 4).toString() !== "PNG") throw new Error("no PNG screenshot");
    writeFileSync(join(s.artifacts, "window.png"), png);
  }],
];

/** Runs every step against one program; answers the number of failed steps. */
async function runProgram(binary) {
  const artifacts = join(artifactsRoot, basename(binary));
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), "tarvix-e2e-"));
  let driver;
  let session;
  let failed = 0;
  console.log(`# ${binary}`);
  try {
    driver = await startDriver(driverPath, privateEnv(home));
    session = await Session.create(driver.base, {
      "webkitgtk:browserOptions": { binary, args: ["--automation"] },
    });
    session.artifacts = artifacts;
    await session.setTimeouts({ script: 15000 });
    for (const [name, run] of steps) {
      try {
        await run(session);
        console.log(`ok - ${name}`);
      } catch (e) {
        failed++;
        console.log(`not ok - ${name}: ${e.message}`);
        const file = join(artifacts, `${name.replace(/[^a-z0-9]+/gi, "-")}-failed.png`);
        try {
          writeFileSync(file, await session.screenshot());
          console.log(`  screenshot: ${file}`);
        } catch (shotError) {
          console.log(`  no screenshot: ${shotError.message}`);
        }
      }
    }
  } catch (e) {
    failed++;
    console.log(`not ok - session: ${e.message}`);
    if (driver) console.log(driver.log());
  } finally {
    if (session) await session.delete().catch(() => undefined);
    if (driver) await stopDriver(driver);
    await removeTree(home);
  }
  return failed;
}

let failed = 0;
for (const binary of binaries) failed += await runProgram(binary);
console.log(failed === 0 ? `window_e2e: all steps passed (${binaries.length} program(s))` : `window_e2e: ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
