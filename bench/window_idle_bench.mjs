// What the open window costs while nobody touches it, at rest and while it waits: the real program
// with a private user whose replay folder holds the sample replays, in the real window on the
// display it is given (a virtual display has no GPU: the web view composites in software, as in a
// virtual machine or a remote desktop). The CPU time of the program and of every process below it
// (the web view's WebKitWebProcess and WebKitNetworkProcess) is read from /proc/<pid>/stat over the
// measured window and printed as % of one core, with their memory (PSS, /proc/<pid>/smaps_rollup).
// The WebDriver session sends nothing while a state is measured; WebKitWebDriver, which started the
// program, is not part of the program's figures and is printed apart.
//
// At rest (dry-run mode): once the start-up scan is over, each screen is shown and left alone; then
// the window is measured once more without the focus, and unmapped (as a window manager hides a
// minimised window).
//
// Waiting (a second run, not a dry run): the program is pointed at a stand-in service on 127.0.0.1
// that holds the requests named at each step, answering none of them, so each wait stays open:
// a folder scan with a service that never answers, an upload in flight, an update check (the
// update feed's host is reached through the stand-in as the proxy, which holds the tunnel), a Live
// Scout lookup, an account request (starting a pairing), and a pairing left waiting for the browser
// (Settings, the sidebar on the Replays screen, unfocused). Each wait is measured after it has
// lasted `--settle` seconds, for `--measure` seconds or less where the program gives up the request
// sooner (15 s for an account request, 10 s for each of the update feed's two addresses).
//   scripts/with_display.sh node bench/window_idle_bench.mjs --binary build/app/tarvix-uploader
//        [--replays ../shared/replays] [--driver WebKitWebDriver] [--settle 10] [--measure 20]
//        [--only rest|waits]
// A benchmark, not a test: it prints figures and judges nothing.
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, readlinkSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { AI_MATCH, LOBBY, OLD_PATCH, PrivateUser, UPLOADED, startGameStandIn, withProgram } from "../ui/e2e/browser_harness.mjs";
import { waitFor } from "../ui/e2e/webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const binary = option("binary") && resolve(option("binary"));
const samples = resolve(option("replays", join(here, "..", "..", "shared", "replays")));
const driverPath = option("driver", "WebKitWebDriver");
const settleMs = Number(option("settle", "10")) * 1000;
const measureMs = Number(option("measure", "20")) * 1000;
const only = option("only");
if (!binary) {
  console.error("usage: node bench/window_idle_bench.mjs --binary build/app/tarvix-uploader");
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.log("skipped: no display (run it through scripts/with_display.sh)");
  process.exit(77);
}

const CLOCK_TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** {pid: {ppid, name, ticks}} of every process that can be read now. */
function processTable() {
  const table = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      // The name is in parentheses and may itself hold spaces or parentheses.
      const close = stat.lastIndexOf(")");
      const name = stat.slice(stat.indexOf("(") + 1, close);
      const fields = stat.slice(close + 2).split(" ");
      // After the name: state(0) ppid(1) ... utime(11) stime(12).
      table.set(Number(entry), { ppid: Number(fields[1]), name, ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

/** `root` and every process below it. */
function tree(table, root) {
  const ids = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, p] of table) {
      if (!ids.has(pid) && ids.has(p.ppid)) {
        ids.add(pid);
        grew = true;
      }
    }
  }
  return [...ids].filter((pid) => table.has(pid));
}

function pssKb(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

/**
 * CPU of the program's tree and of the driver over `ms`, in % of one core, by process name; the
 * program's total PSS in MB at the end. A process that starts inside the window counts all its time.
 */
async function measure(programPid, driverPid, ms) {
  const before = processTable();
  const t0 = process.hrtime.bigint();
  await sleep(ms);
  const after = processTable();
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const percent = (pid) => {
    const ticks = after.get(pid).ticks - (before.get(pid)?.ticks ?? 0);
    return (ticks / CLOCK_TICKS / seconds) * 100;
  };
  const ids = tree(after, programPid);
  const byName = {};
  for (const pid of ids) byName[after.get(pid).name] = (byName[after.get(pid).name] ?? 0) + percent(pid);
  const total = Object.values(byName).reduce((a, b) => a + b, 0);
  const pss = ids.reduce((sum, pid) => sum + pssKb(pid), 0) / 1024;
  return { total, byName, pss, driver: after.has(driverPid) ? percent(driverPid) : NaN };
}

/** What the page says of itself: shown, focused, how many animations run now (endless ones apart),
 * and the wait marks shown (their phase, or "spin" for a plain CSS spin). */
function pageState(page) {
  return page.s.execute(`
    const running = document.getAnimations().filter((a) => a.playState === "running");
    const endless = running.filter((a) => a.effect && a.effect.getComputedTiming().endTime === Infinity);
    const names = running.map((a) => a.animationName ?? a.transitionProperty ?? "script").join(" ");
    const marks = [...document.querySelectorAll("[data-spinner], .animate-spin")].map((m) => m.dataset.spinner ?? "spin");
    return { hidden: document.hidden, focused: document.hasFocus(), animations: running.length, endless: endless.length, names, marks };`);
}

/**
 * Runs Xlib through Python's ctypes, so it needs no xdotool: "unfocus" gives the keyboard
 * focus to no window, "unmap" unmaps the program's top-level window (the one whose _NET_WM_PID
 * is `pid`), as a window manager does with a minimised one; "map" maps it again.
 */
function xlib(action, pid) {
  const script = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
action, pid = sys.argv[1], int(sys.argv[2])
if action == "unfocus":
    x.XSetInputFocus(d, 0, 0, 0)  # None, RevertToNone, CurrentTime
else:
    root = x.XDefaultRootWindow(d)
    wm_pid = x.XInternAtom(d, b"_NET_WM_PID", 0)
    r, p, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
    kids = ctypes.POINTER(ctypes.c_ulong)()
    x.XQueryTree(d, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n))
    found = 0
    for i in range(n.value):
        t, f, items, rest = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.POINTER(ctypes.c_ubyte)()
        if x.XGetWindowProperty(d, kids[i], wm_pid, 0, 1, 0, 6, ctypes.byref(t), ctypes.byref(f), ctypes.byref(items), ctypes.byref(rest), ctypes.byref(data)) == 0 and items.value == 1:
            if ctypes.cast(data, ctypes.POINTER(ctypes.c_long))[0] == pid:
                (x.XUnmapWindow if action == "unmap" else x.XMapWindow)(d, kids[i])
                found += 1
    if not found:
        sys.exit("no window of process %d" % pid)
x.XFlush(d)
`;
  execFileSync("python3", ["-c", script, action, String(pid)], { stdio: "inherit" });
}

function row(label, state, m) {
  const parts = Object.entries(m.byName)
    .sort((a, b) => b[1] - a[1])
    .map(([name, pct]) => `${name} ${pct.toFixed(1)}`)
    .join(", ");
  const marks = state.marks.length ? `  marks: ${state.marks.join(" ")}` : "";
  const seen = `hidden=${state.hidden} focused=${state.focused} animations=${state.animations} (endless ${state.endless}${state.names ? `: ${state.names}` : ""})${marks}`;
  console.log(
    `${label.padEnd(30)} cpu ${m.total.toFixed(1).padStart(6)} % of one core  pss ${m.pss.toFixed(0).padStart(4)} MB` +
      `  driver ${m.driver.toFixed(1)} %  [${parts}]  ${seen}`,
  );
}

/** The program's id: the driver's child that runs `binary` (its name in /proc is its main thread's). */
function programOf(driverPid) {
  for (const [pid, p] of processTable()) {
    try {
      if (p.ppid === driverPid && readlinkSync(`/proc/${pid}/exe`) === binary) return pid;
    } catch {
      // gone meanwhile
    }
  }
  return undefined;
}

/** The program started by the driver, once it runs. */
async function programAndDriver(driver) {
  const driverPid = driver.child.pid;
  const programPid = await waitFor("the program's process", async () => programOf(driverPid), 5000);
  return { programPid, driverPid };
}

/** Each screen at rest, in dry-run mode, after the start-up scan. */
async function restRun() {
  const user = new PrivateUser();
  const replays = readdirSync(samples).filter((n) => n.endsWith(".StormReplay"));
  // In the folder before the program starts: the start-up scan takes them.
  for (const name of replays) user.drop(samples, name);
  try {
    await withProgram({ driverPath, binary, user }, async (page, _user, driver) => {
      const { programPid, driverPid } = await programAndDriver(driver);
      // The start-up scan is over once every replay has its outcome in the ledger and no scan runs.
      await waitFor(
        "the start-up scan",
        async () => {
          const stats = await page.invoke("get_upload_stats");
          const scanning = await page.s.execute("return document.querySelector('[data-testid=scan-panel]') !== null;");
          return stats.ok && stats.value.total >= replays.length && !scanning;
        },
        120000,
      );
      console.log(`At rest: ${replays.length} replays scanned; each screen: ${settleMs / 1000} s to settle, then ${measureMs / 1000} s measured`);

      const rest = async (label) => {
        await sleep(settleMs);
        const state = await pageState(page);
        row(label, state, await measure(programPid, driverPid, measureMs));
      };
      await rest("Replays");
      await page.nav("Live Scout");
      await rest("Live Scout");
      await page.nav("Settings");
      await rest("Settings");

      await page.nav("Replays");
      await sleep(settleMs);
      xlib("unfocus", programPid);
      await rest("Replays, unfocused");
      xlib("unmap", programPid);
      await rest("Replays, unmapped");
      xlib("map", programPid);
    });
  } finally {
    await user.remove();
  }
}

/** A cut-off policy that takes the sample replay of a supported patch and mode. */
const POLICY = {
  windowSize: 10,
  activeMajorPatch: "2.57.0",
  minMajorPatch: "2.55.4",
  allowedMajorPatches: ["2.57.0", "2.55.17", "2.55.16", "2.55.15", "2.55.14", "2.55.13", "2.55.12", "2.55.10", "2.55.9", "2.55.4"],
  allowedGameTypes: ["Storm League", "Quick Match", "ARAM"],
  maxFileSizeBytes: 10 * 1024 * 1024,
  uploadRatePerMinute: 50,
  maxClaimedToons: 10,
  version: "bench",
  updatedAt: null,
};

/**
 * A stand-in for the service on 127.0.0.1, and the proxy of the program's HTTPS requests to other
 * hosts (the update feed). A request whose "METHOD /path" (or "CONNECT" for a tunnel) is held gets
 * no answer until `hold` no longer names it; "*" holds everything. Otherwise: registration gives a
 * token, pairing a code that lives an hour, the policy request a policy, a tunnel is refused, and
 * anything else gets an empty object (no replay known, no paired account). Nothing here connects
 * anywhere.
 */
async function startStandIn() {
  let held = new Set();
  const waiting = [];
  const tunnels = new Set();
  const isHeld = (key) => held.has("*") || held.has(key);
  const answer = (key, res) => {
    let body = {};
    if (key === "POST /api/uploader/register") body = { token: "bench-token" };
    if (key === "GET /api/patch") body = { cutoffPolicy: POLICY };
    if (key === "POST /api/uploader/pair/start") {
      body = { verifyCode: "BEN-CH9", claimUrl: "https://www.tarvix.gg/pair/bench", expiresAt: Date.now() + 3600 * 1000 };
    }
    if (res.destroyed) return;
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const server = createServer((req, res) => {
    const key = `${req.method} ${req.url.split("?")[0]}`;
    req.resume();
    req.on("end", () => (isHeld(key) ? waiting.push({ key, res }) : answer(key, res)));
  });
  server.on("connect", (_req, socket) => {
    socket.on("error", () => undefined);
    if (isHeld("CONNECT")) {
      tunnels.add(socket);
      // The program gives up by closing its end.
      socket.on("end", () => socket.destroy());
      socket.on("close", () => tunnels.delete(socket));
      socket.resume();
    } else {
      socket.end("HTTP/1.1 502 Bad Gateway\r\n\r\n");
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    port: server.address().port,
    /** Holds what `keys` names from now on; what was held and no longer is gets its answer. */
    hold(...keys) {
      held = new Set(keys);
      const due = waiting.filter((w) => !isHeld(w.key));
      waiting.splice(0, waiting.length, ...waiting.filter((w) => isHeld(w.key)));
      for (const w of due) answer(w.key, w.res);
    },
    /** How many requests of `key` wait for an answer now. */
    waitingFor: (key) => waiting.filter((w) => w.key === key && !w.res.destroyed).length + (key === "CONNECT" ? tunnels.size : 0),
    close() {
      for (const w of waiting) w.res.destroy();
      for (const t of tunnels) t.destroy();
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

/** Each wait the window can show, held open by the stand-in service. */
async function waitsRun() {
  const service = await startStandIn();
  service.hold("*");
  const user = new PrivateUser();
  // Two replays that the policy skips are there for the start-up scan; one that it takes is dropped
  // into the watched folder later, as a new match, so that its upload shows as a row of its own.
  for (const name of [AI_MATCH, OLD_PATCH]) user.drop(samples, name);
  const origin = `http://127.0.0.1:${service.port}`;
  const env = {
    TARVIX_DRY_RUN: "0",
    TARVIX_API_BASE_URL: origin,
    http_proxy: origin,
    https_proxy: origin,
  };
  let game;
  try {
    await withProgram({ driverPath, binary, user, env }, async (page, _user, driver) => {
      const { programPid, driverPid } = await programAndDriver(driver);
      console.log(`Waiting: each wait ${settleMs / 1000} s old, then ${measureMs / 1000} s measured (less where noted)`);
      const waited = async (label, ms = measureMs) => {
        await sleep(settleMs);
        const state = await pageState(page);
        row(label, state, await measure(programPid, driverPid, ms));
      };
      const marked = (css) => waitFor(`a wait mark in ${css}`, () => page.s.execute(
        `return !!document.querySelector(${JSON.stringify(css)} + " :is([data-spinner], .animate-spin)");`), 60000);

      // A scan asks for the policy, which never comes. (Started from the page: a start-up scan may
      // begin before the page listens and then shows no panel.)
      await page.click("Scan Folder");
      await marked("[data-testid=scan-panel]");
      await waited("Scan, service silent");

      // The policy comes and the scan ends; a new match's upload is held.
      service.hold("POST /api/upload-replay", "CONNECT");
      await waitFor("the end of the scan", () => page.s.execute("return !document.querySelector('[data-testid=scan-panel]');"), 60000);
      user.drop(samples, UPLOADED);
      await waitFor("the upload in flight", async () => service.waitingFor("POST /api/upload-replay") > 0, 60000);
      await marked("[data-testid=history-row-active]");
      await waited("Upload in flight");

      // Settings: an update check whose feed never answers (the program gives up each of its two
      // addresses after 10 s without a connection).
      await page.nav("Settings");
      await waitFor("the background update check to end", async () => service.waitingFor("CONNECT") === 0, 30000);
      await page.click("Check for updates");
      await waitFor("the update check", async () => service.waitingFor("CONNECT") > 0, 20000);
      await waited("Update check", Math.min(measureMs, 8000));

      // Live Scout: a lobby whose players' lookup never answers (given up after 60 s).
      service.hold("POST /api/players/lobby-scout");
      const { prefix, userDir } = user.protonPrefix(2000);
      const lobbyFolder = join(userDir, "AppData", "Local", "Temp", "Heroes of the Storm");
      mkdirSync(lobbyFolder, { recursive: true });
      game = startGameStandIn(user, { WINEPREFIX: prefix });
      await page.nav("Live Scout");
      await page.click("Enable Live Lobby Scout", { exact: false });
      await waitFor("the lobby poller", () => user.log().includes(`Watching for live battlelobby in ${lobbyFolder}`), 30000);
      user.drop(samples, LOBBY, join(lobbyFolder, "TempWriteReplayP1"), "replay.server.battlelobby");
      await waitFor("the lookup", async () => service.waitingFor("POST /api/players/lobby-scout") > 0, 30000);
      await waited("Live Scout lookup");
      game.stop();
      game = undefined;

      // Settings: starting a pairing whose request never answers (given up after 15 s).
      service.hold("POST /api/uploader/pair/start");
      await page.nav("Settings");
      await page.click("Connect Tarvix Account");
      await waitFor("the pairing request", async () => service.waitingFor("POST /api/uploader/pair/start") > 0, 20000);
      await waited("Account request", Math.min(measureMs, 4000));
      await waitFor("the request given up", async () => service.waitingFor("POST /api/uploader/pair/start") === 0, 30000);

      // A pairing code waiting for the browser: the service answers "not paired" for as long as it lives.
      service.hold();
      await page.click("Connect Tarvix Account");
      await page.waitForText("Pairing (BEN-CH9)", "[data-testid=sidebar]", 20000);
      await waited("Pairing, Settings");
      await page.nav("Replays");
      await waited("Pairing, Replays (sidebar)");
      xlib("unfocus", programPid);
      await waited("Pairing, unfocused");
    });
  } finally {
    game?.stop();
    await user.remove();
    await service.close();
  }
}

async function main() {
  if (only !== "waits") await restRun();
  if (only !== "rest") await waitsRun();
}

main().catch((e) => {
  console.error(e.stack ?? e);
  process.exit(1);
});
