// What the open window costs while nobody touches it: the real program in dry-run mode, with a
// private user whose replay folder holds the sample replays, in the real window on the display it
// is given (a virtual display has no GPU: the web view composites in software, as in a virtual
// machine or a remote desktop). Once the start-up scan is over, each screen is shown and left
// alone; after it has settled, the CPU time of the program and of every process below it (the web
// view's WebKitWebProcess and WebKitNetworkProcess) is read from /proc/<pid>/stat over the measured
// window and printed as % of one core, with their memory (PSS, /proc/<pid>/smaps_rollup). The
// WebDriver session sends nothing while a screen is measured; WebKitWebDriver, which started the
// program, is not part of the program's figures and is printed apart. Then the window is measured
// once more without the focus, and unmapped (as a window manager hides a minimised window).
//   scripts/with_display.sh node bench/window_idle_bench.mjs --binary build/app/tarvix-uploader
//        [--replays ../shared/replays] [--driver WebKitWebDriver] [--settle 10] [--measure 20]
// A benchmark, not a test: it prints figures and judges nothing.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { PrivateUser, withProgram } from "../ui/e2e/browser_harness.mjs";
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

/** What the page says of itself: shown, focused, and how many animations run now (endless ones apart). */
function pageState(page) {
  return page.s.execute(`
    const running = document.getAnimations().filter((a) => a.playState === "running");
    const endless = running.filter((a) => a.effect && a.effect.getComputedTiming().endTime === Infinity);
    const names = running.map((a) => a.animationName ?? a.transitionProperty ?? "script").join(" ");
    return { hidden: document.hidden, focused: document.hasFocus(), animations: running.length, endless: endless.length, names };`);
}

/**
 * Runs Xlib through Python's ctypes (the machine has no xdotool): "unfocus" gives the keyboard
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
  const seen = `hidden=${state.hidden} focused=${state.focused} animations=${state.animations} (endless ${state.endless}${state.names ? `: ${state.names}` : ""})`;
  console.log(
    `${label.padEnd(22)} cpu ${m.total.toFixed(1).padStart(6)} % of one core  pss ${m.pss.toFixed(0).padStart(4)} MB` +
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

async function main() {
  const user = new PrivateUser();
  const replays = readdirSync(samples).filter((n) => n.endsWith(".StormReplay"));
  // In the folder before the program starts: the start-up scan takes them.
  for (const name of replays) user.drop(samples, name);
  try {
    await withProgram({ driverPath, binary, user }, async (page, _user, driver) => {
      const driverPid = driver.child.pid;
      const programPid = await waitFor("the program's process", async () => programOf(driverPid), 5000);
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
      console.log(`${replays.length} replays scanned; each screen: ${settleMs / 1000} s to settle, then ${measureMs / 1000} s measured`);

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

main().catch((e) => {
  console.error(e.stack ?? e);
  process.exit(1);
});
