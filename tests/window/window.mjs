// The real program in its own window, driven through the web view's own WebDriver service.
// Each App is one home folder: WebKitWebDriver starts the program with "--automation" and that
// home; `restart` closes the window as the user does and starts it again on the same folders.
import { spawn, spawnSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
const buildDir = path.resolve(repoRoot, process.env.KESTREL_BUILD_DIR ?? "build/dev");
export const program = process.env.KESTREL_PROGRAM ?? path.join(buildDir, "bin", "kestrelshrink");
const probe = path.join(buildDir, "bin", "ks_x11probe");
export const corpus = process.env.KESTREL_CORPUS ?? path.join(repoRoot, "..", "shared", "corpus");
export const artifactsDir = path.join(repoRoot, "test-artifacts", "window");
const TITLE = "Kestrelshrink";

// An element reference: one key (its name differs between driver versions) and the id.
const elementId = (el) => Object.values(el)[0];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Polls `check` until it answers something other than false, null or undefined. */
export async function waitFor(what, check, { timeout = 30000, interval = 150 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v !== false && v !== null && v !== undefined) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(interval);
  }
}

/** TCP ports that the process listens on (read back from /proc: servers start on port 0). */
function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}
  }
  const ports = [];
  for (const table of ["tcp", "tcp6"]) {
    for (const line of readFileSync(`/proc/${pid}/net/${table}`, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === "0A" && inodes.has(f[9])) ports.push(parseInt(f[1].split(":")[1], 16));
    }
  }
  return [...new Set(ports)];
}

function childrenOf(pid) {
  const out = [];
  try {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim();
      if (text) out.push(...text.split(/\s+/).map(Number));
    }
  } catch {}
  return out;
}

const alive = (pid) => existsSync(`/proc/${pid}`) && !/\nState:\s+Z/.test(readFileSync(`/proc/${pid}/status`, "utf8"));

/** The script that finds one element in the page: by test id, by role and name, or by text. */
const LOCATE = `
const [how, value, within] = arguments;
const root = within ?? document;
const name = (e) => (e.getAttribute("aria-label") ?? e.textContent ?? "").replace(/\\s+/g, " ").trim();
const shown = (e) => e.getClientRects().length > 0;
let all;
if (how === "testid") all = [...root.querySelectorAll('[data-testid="' + value + '"]')];
else if (how === "css") all = [...root.querySelectorAll(value)];
else if (how === "button") all = [...root.querySelectorAll('button, [role="button"]')].filter((e) => name(e) === value);
else if (how === "link") all = [...root.querySelectorAll("a")].filter((e) => name(e) === value);
else if (how === "text") {
  all = [...root.querySelectorAll("body *")].filter((e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) && e.textContent.replace(/\\s+/g, " ").trim() === value);
}
return all.find(shown) ?? null;
`;

/** The cores this process may run on, as taskset lists them ("0-3,6"), expanded. */
export function allowedCores() {
  const m = /^Cpus_allowed_list:\s*(\S+)/m.exec(readFileSync("/proc/self/status", "utf8"));
  const cores = [];
  for (const part of (m ? m[1] : "0").split(",")) {
    const [a, b] = part.split("-").map(Number);
    for (let c = a; c <= (b ?? a); c++) cores.push(c);
  }
  return cores;
}

/** `count` busy loops on `cpus` (a taskset list). Each loop also ends by itself once the test
 * runner that started it is gone, so none outlives a run that was killed outright. Answers the
 * function that ends them. */
export function busyLoops(cpus, count) {
  const loop = "const p = process.ppid; let x = 0; for (;;) { for (let i = 0; i < 1e8; i++) x ^= i; if (process.ppid !== p) process.exit(x & 0); }";
  const loops = Array.from({ length: count }, () => spawn("taskset", ["-c", cpus, process.execPath, "-e", loop], { stdio: "ignore" }));
  const end = () => loops.forEach((l) => l.exitCode === null && l.signalCode === null && l.kill("SIGKILL"));
  process.once("exit", end);
  return end;
}

export class App {
  /** `program` another build's program; `env` more variables for the driver and the program;
   * `cpus` a core list for taskset: the driver, the program and its children keep to it. */
  constructor(name, { program: binary = program, env = {}, cpus } = {}) {
    this.name = name;
    this.program = binary;
    this.extraEnv = env;
    this.cpus = cpus ?? process.env.KESTREL_TASKSET;
    this.root = mkdtempSync(path.join(tmpdir(), `kestrel-window-${name}-`));
    this.home = path.join(this.root, "home");
    this.files = path.join(this.root, "files");
    mkdirSync(this.home);
    mkdirSync(this.files);
    this.dataDir = path.join(this.home, ".local", "share", "com.kestrelshrink.app");
    this.assetsDir = path.join(this.dataDir, "assets");
    this.answers = path.join(this.root, "dialog-answers");
    writeFileSync(this.answers, "");
    this.log = "";
  }

  /** Starts the driver, which starts the program, and waits for the page's dashboard. */
  async start() {
    const env = {
      PATH: process.env.PATH,
      DISPLAY: process.env.DISPLAY,
      HOME: this.home,
      KESTREL_DIALOG_ANSWERS: this.answers,
      // No accessibility bus on the virtual display.
      NO_AT_BRIDGE: "1",
      ...Object.fromEntries(Object.entries(process.env).filter(([k]) => /^(A|UB)SAN_OPTIONS$/.test(k))),
      ...this.extraEnv,
    };
    if (process.env.XAUTHORITY) env.XAUTHORITY = process.env.XAUTHORITY;
    // taskset runs the driver in its own process, so the pid is the driver's.
    const [command, args] = this.cpus ? ["taskset", ["-c", this.cpus, "WebKitWebDriver", "--port=0"]] : ["WebKitWebDriver", ["--port=0"]];
    this.driver = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    this.driver.stdout.on("data", (d) => (this.log += d));
    this.driver.stderr.on("data", (d) => (this.log += d));
    const port = await waitFor("the driver's port", () => {
      if (this.driver.exitCode !== null) throw new Error(`the driver exited: ${this.log}`);
      return listeningPorts(this.driver.pid)[0];
    }, { timeout: 20000 });
    this.base = `http://127.0.0.1:${port}`;
    await this.newSession();
  }

  async newSession() {
    const created = await this.http("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: this.program, args: ["--automation"] } } },
    }, 120000);
    this.session = created.sessionId;
    this.capabilities = created.capabilities;
    this.pid = await waitFor("the program's process", () => childrenOf(this.driver.pid).find(alive));
  }

  async http(method, route, body, timeout = 60000) {
    const res = await fetch(this.base + route, {
      method,
      headers: body ? { "Content-Type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeout),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  cmd(method, route, body, timeout) {
    return this.http(method, `/session/${this.session}${route}`, body, timeout);
  }

  /** Runs `fn` (its source) in the page with `args`; answers its result. */
  exec(fn, ...args) {
    return this.cmd("POST", "/execute/sync", { script: `return (${fn}).apply(null, arguments)`, args });
  }

  /** Runs an async `fn` in the page; answers what it resolves to. */
  execAsync(fn, ...args) {
    return this.cmd(
      "POST",
      "/execute/async",
      { script: `const done = arguments[arguments.length - 1]; Promise.resolve((${fn}).apply(null, [...arguments].slice(0, -1))).then(done, (e) => done({ __error: String(e) }));`, args },
      120000,
    );
  }

  async locate(how, value, within) {
    return this.cmd("POST", "/execute/sync", { script: LOCATE, args: [how, value, within ?? null] });
  }

  /** Waits until the element is shown; answers its reference. */
  find(how, value, { timeout = 30000, within } = {}) {
    return waitFor(`${how} "${value}"`, () => this.locate(how, value, within), { timeout });
  }

  async gone(how, value, { timeout = 30000 } = {}) {
    await waitFor(`${how} "${value}" to go`, async () => (await this.locate(how, value)) === null, { timeout });
  }

  /** A real click (the driver's pointer), once the element is enabled. An element found by
   * `how` and `value` that the page re-rendered in between is found again. */
  async click(how, value, options) {
    for (let attempt = 0; ; attempt++) {
      const el = typeof how === "object" ? how : await this.find(how, value, options);
      const stale = (e) => typeof how !== "object" && attempt < 2 && /stale element/.test(String(e?.message ?? e));
      const state = await waitFor(`${value ?? "the element"} to be enabled`, () =>
        this.exec((e) => !e.disabled && e.getAttribute("aria-disabled") !== "true" && !e.hasAttribute("data-disabled"), el).catch(
          (e) => {
            if (stale(e)) return "stale";
            throw e;
          },
        ),
      );
      if (state === "stale") continue;
      try {
        await this.cmd("POST", `/element/${elementId(el)}/click`, {});
        return el;
      } catch (e) {
        if (!stale(e)) throw e;
      }
    }
  }

  async text(how, value) {
    const el = typeof how === "object" ? how : await this.find(how, value);
    return this.exec((e) => e.textContent.replace(/\s+/g, " ").trim(), el);
  }

  /** Drags from the element's centre by (dx, dy) CSS pixels with the driver's pointer. */
  async drag(el, dx, dy) {
    const [x, y] = await this.exec((e) => {
      e.scrollIntoView({ block: "center" });
      const r = e.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    }, el);
    const steps = [{ type: "pointerMove", duration: 0, origin: "viewport", x, y }, { type: "pointerDown", button: 0 }];
    for (let i = 1; i <= 5; i++) {
      steps.push({ type: "pointerMove", duration: 60, origin: "viewport", x: x + Math.round((dx * i) / 5), y: y + Math.round((dy * i) / 5) });
    }
    steps.push({ type: "pointerUp", button: 0 });
    await this.cmd("POST", "/actions", {
      actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: steps }],
    });
    await this.cmd("DELETE", "/actions");
  }

  /** Waits for the splash to give way to the page with its sidebar. */
  async ready() {
    await this.find("css", 'nav[aria-label="Pages"]', { timeout: 60000 });
    await this.gone("testid", "splash", { timeout: 60000 });
  }

  /** Opens a page through the sidebar, as the user does. */
  async open(entry) {
    const nav = await this.find("css", 'nav[aria-label="Pages"]');
    await this.click(await this.find("link", entry, { within: nav }));
  }

  /** Queues the answer of the next open or save dialog: a path, a list of paths, or null. */
  answerDialog(answer) {
    appendFileSync(this.answers, JSON.stringify(answer) + "\n");
  }

  /** The dialogs asked for so far, each {save, options}. */
  dialogsAsked() {
    const file = this.answers + ".asked";
    return existsSync(file) ? readFileSync(file, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
  }

  /** The page's own storage value. */
  storage(key) {
    return this.exec((k) => localStorage.getItem(k), key);
  }

  async screenshot(name) {
    try {
      const png = await this.cmd("GET", "/screenshot");
      mkdirSync(artifactsDir, { recursive: true });
      writeFileSync(path.join(artifactsDir, `${name}.png`), Buffer.from(png, "base64"));
    } catch {}
  }

  /** Closes the window with the window manager's close, waits for the program to end. */
  async closeWindow() {
    const pid = this.pid;
    const r = spawnSync(probe, ["close", TITLE], { env: process.env, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`could not close the window: ${r.stdout}${r.stderr}`);
    await waitFor("the program to end after its window closed", () => !alive(pid), { timeout: 30000 });
    try {
      await this.http("DELETE", `/session/${this.session}`, undefined, 10000);
    } catch {}
    this.session = null;
  }

  async restart() {
    await this.closeWindow();
    await this.newSession();
  }

  /** Kills the program (SIGKILL, nothing of it runs on) and starts it again on the same folders. */
  async killAndRestart() {
    const pid = this.pid;
    process.kill(pid, "SIGKILL");
    await waitFor("the killed program to end", () => !alive(pid), { timeout: 30000 });
    try {
      await this.http("DELETE", `/session/${this.session}`, undefined, 10000);
    } catch {}
    this.session = null;
    await this.newSession();
  }

  /** Whether the program's process is still there. */
  running() {
    return alive(this.pid);
  }

  /** The program's child processes (the transcoder among them). */
  children() {
    return childrenOf(this.pid).filter(alive).map((pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim());
  }

  async stop({ keep = false } = {}) {
    if (this.session) {
      try {
        await this.http("DELETE", `/session/${this.session}`, undefined, 10000);
      } catch {}
    }
    if (this.driver && this.driver.exitCode === null) {
      this.driver.kill("SIGTERM");
      await Promise.race([new Promise((r) => this.driver.once("exit", r)), sleep(5000)]);
    }
    if (this.pid && alive(this.pid)) process.kill(this.pid, "SIGKILL");
    if (!keep) rmSync(this.root, { recursive: true, force: true });
  }
}
