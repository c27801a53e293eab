// A small W3C WebDriver client over plain HTTP (Node's fetch), enough to drive the program's
// window through Debian's WebKitWebDriver: sessions, script, elements, clicks, screenshots.
import { spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { createServer } from "node:net";

export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

/** A free TCP port on the loopback interface. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Starts WebKitWebDriver on a free port; resolves once it answers /status. */
export async function startDriver(driverPath, env) {
  const port = await freePort();
  const child = spawn(driverPath, [`--port=${port}`, "--host=127.0.0.1"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 20000;
  for (;;) {
    try {
      const res = await fetch(`${base}/status`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start: ${log}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return { base, child, log: () => log };
}

/** Ends the driver (and with it the browser it started) and waits, a few seconds at most, for it to exit. */
export async function stopDriver(driver) {
  const { child } = driver;
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.kill();
  await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
}

/**
 * Removes a private folder. The web processes can still be writing their caches into it for a
 * while after the browser ended: keep trying for ten seconds, then leave it with a warning rather
 * than fail a run whose steps all passed.
 */
export async function removeTree(path) {
  const deadline = Date.now() + 10000;
  for (;;) {
    try {
      rmSync(path, { recursive: true, force: true });
      return;
    } catch (e) {
      if (Date.now() > deadline) {
        console.log(`warning: could not remove ${path}: ${e.message}`);
        return;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

/** Polls `probe` every 100 ms until it answers something truthy, which it resolves with. */
export async function waitFor(what, probe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last?.message ?? JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export class WebDriverError extends Error {
  constructor(error, message) {
    super(`${error}: ${message}`);
    this.error = error;
  }
}

async function request(method, url, body) {
  const res = await fetch(url, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json().catch(() => ({ value: null }));
  const value = data.value;
  if (!res.ok) {
    throw new WebDriverError(value?.error ?? `HTTP ${res.status}`, value?.message ?? "");
  }
  return value;
}

/** One WebDriver session. */
export class Session {
  static async create(base, capabilities) {
    const value = await request("POST", `${base}/session`, { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId);
  }

  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  cmd(method, path, body) {
    return request(method, `${this.base}/session/${this.id}${path}`, body);
  }

  url() {
    return this.cmd("GET", "/url");
  }
  title() {
    return this.cmd("GET", "/title");
  }
  navigate(url) {
    return this.cmd("POST", "/url", { url });
  }
  execute(script, args = []) {
    return this.cmd("POST", "/execute/sync", { script, args });
  }
  /** Runs `script` with a callback as its last argument; resolves with what the script passes it. */
  executeAsync(script, args = []) {
    return this.cmd("POST", "/execute/async", { script, args });
  }
  setTimeouts(timeouts) {
    return this.cmd("POST", "/timeouts", timeouts);
  }
  async find(using, value) {
    const found = await this.cmd("POST", "/element", { using, value });
    return found[ELEMENT];
  }
  async findAll(using, value) {
    const found = await this.cmd("POST", "/elements", { using, value });
    return found.map((e) => e[ELEMENT]);
  }
  text(element) {
    return this.cmd("GET", `/element/${element}/text`);
  }
  click(element) {
    return this.cmd("POST", `/element/${element}/click`, {});
  }
  /** Types `text` into the element (after focusing it), as a user would. */
  type(element, text) {
    return this.cmd("POST", `/element/${element}/value`, { text });
  }
  clear(element) {
    return this.cmd("POST", `/element/${element}/clear`, {});
  }
  attribute(element, name) {
    return this.cmd("GET", `/element/${element}/attribute/${encodeURIComponent(name)}`);
  }
  enabled(element) {
    return this.cmd("GET", `/element/${element}/enabled`);
  }
  setWindowRect(rect) {
    return this.cmd("POST", "/window/rect", rect);
  }
  /** The window's page as a PNG (bytes). */
  async screenshot() {
    // The driver's screenshot waits for the view's next drawing. A window drawn without
    // compositing draws only what changes, so a page at rest (its spinners still) would never
    // draw again: a mark the user cannot see changes every 50 ms until the picture is taken.
    await this.cmd("POST", "/execute/sync", {
      script: `const mark = document.createElement("div");
        mark.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0.01";
        document.documentElement.appendChild(mark);
        let n = 0;
        const timer = setInterval(() => { mark.style.opacity = ++n % 2 ? "0.02" : "0.01"; }, 50);
        window.__screenshotMark = () => { clearInterval(timer); mark.remove(); };`,
      args: [],
    }).catch(() => undefined);
    try {
      return Buffer.from(await this.cmd("GET", "/screenshot"), "base64");
    } finally {
      await this.cmd("POST", "/execute/sync", { script: "window.__screenshotMark?.(); delete window.__screenshotMark;", args: [] })
        .catch(() => undefined);
    }
  }
  delete() {
    return this.cmd("DELETE", "");
  }
}
