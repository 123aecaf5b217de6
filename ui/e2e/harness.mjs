// Starts the test host on a fresh data folder and a headless Chromium that reaches nothing but
// the host on the loopback address.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, afterEach, before, beforeEach } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { pagePolicy } from "./policy.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../..");
export const artifactsDir = path.join(repoRoot, "test-artifacts", "ui");

const hostBinary = () =>
  process.env.KESTREL_TESTHOST ??
  path.join(repoRoot, process.env.KESTREL_BUILD_DIR ?? "build/dev", "bin", "kestrelshrink-testhost");

export const chromiumArgs = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-default-apps",
  "--disable-extensions",
  "--disable-domain-reliability",
  "--no-pings",
  "--metrics-recording-only",
];

export async function startHost() {
  const root = mkdtempSync(path.join(tmpdir(), "kestrel-e2e-"));
  const home = path.join(root, "home");
  const data = path.join(root, "data");
  mkdirSync(home);
  mkdirSync(data);
  const token = randomBytes(16).toString("hex");
  const child = spawn(hostBinary(), ["--port", "0", "--token", token, "--ui", path.join(repoRoot, "ui", "dist")], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: data },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("test host did not start: " + stderr)), 15000);
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`test host exited with ${code}: ${stderr}`));
    });
  });
  return {
    url,
    token,
    root,
    dataDir: data,
    pageUrl: (p = "/") => `${url}${p}?token=${token}`,
    async post(route, body) {
      const res = await fetch(url + route, {
        method: "POST",
        headers: { "X-Kestrel-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(body ?? {}),
      });
      const text = await res.text();
      return { status: res.status, body: text ? JSON.parse(text) : null };
    },
    async stop() {
      child.kill("SIGTERM");
      await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Console messages the tests accept. Each entry names its fault; remove it with the fix.
export const knownConsoleFaults = [];

/** A headless Chromium that reaches nothing but the test host, as the program's window does:
 * page documents come under the window's security policy, and local files come from a media
 * endpoint of another origin that answers with CORS headers, like the window's. Every console
 * error or warning, uncaught exception and policy violation is collected in `problems`. */
export async function startBrowser(host) {
  const profile = mkdtempSync(path.join(tmpdir(), "kestrel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1280, height: 992 },
  });
  const problems = [];
  const hostUrl = new URL(host.url);
  // Another origin on the same loopback port: served from the test host by the route below.
  const mediaOrigin = `http://localhost:${hostUrl.port}`;
  const policy = pagePolicy(mediaOrigin);

  // Nothing but the test host may be reached. (Routes registered later are asked first.)
  await context.route(/^(?!http:\/\/127\.0\.0\.1:\d+\/)/, (route) => route.abort("blockedbyclient"));
  // The media endpoint: the host's files, with the CORS answer the window's endpoint gives.
  await context.route(
    (url) => url.origin === mediaOrigin,
    async (route) => {
      const url = new URL(route.request().url());
      if (url.pathname !== "/asset") return route.abort("blockedbyclient");
      const response = await route.fetch({ url: `${host.url}${url.pathname}${url.search}` });
      await route.fulfill({
        response,
        headers: { ...response.headers(), "access-control-allow-origin": host.url, vary: "Origin" },
      });
    },
  );
  // The bridge hands out the media endpoint's addresses.
  await context.route(`${host.url}/__kestrel_bridge.js`, async (route) => {
    const response = await route.fetch();
    const script = await response.text();
    const moved = script.replace("return '/asset?path='", `return '${mediaOrigin}/asset?path='`);
    if (moved === script) throw new Error("the test host's bridge no longer builds /asset addresses");
    await route.fulfill({ response, body: moved });
  });
  // Page documents under the window's policy. The event stream never ends, so it is left alone.
  const isDocument = (url) => url.origin === host.url && url.pathname !== "/events" && !/\.[a-z0-9]+$/i.test(url.pathname);
  await context.route(isDocument, async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": policy } });
  });

  const watch = (page) => {
    page.on("console", (message) => {
      if (message.type() !== "error" && message.type() !== "warning") return;
      // The test host answers a rejected command with status 400, which the browser notes as a
      // failed load; in the window a rejection is an ordinary answer of the bridge.
      const isRejection = /^Failed to load resource/.test(message.text()) && message.location().url.startsWith(`${host.url}/ipc/`);
      if (!isRejection) problems.push(`console ${message.type()}: ${message.text()}`);
    });
    page.on("pageerror", (error) => problems.push(`uncaught: ${error.message}`));
  };
  context.pages().forEach(watch);
  context.on("page", watch);

  return {
    context,
    policy,
    mediaOrigin,
    problems,
    /** Takes out the messages a case provokes on purpose (a failure's diagnostics), one per
     * pattern, and fails when one of them was not logged. */
    expectProblems(...patterns) {
      for (const pattern of patterns) {
        const i = problems.findIndex((p) => pattern.test(p));
        if (i < 0) throw new Error(`expected a console message matching ${pattern}; got ${JSON.stringify(problems)}`);
        problems.splice(i, 1);
      }
    },
    /** The problems collected since the last call that no known fault explains; clears them. */
    takeProblems() {
      const found = problems.splice(0).filter((p) => !knownConsoleFaults.some((known) => known.test(p)));
      return found;
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Opens the page and waits for the splash to give way to the dashboard. */
export async function openApp(context, host, pathName = "/") {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(host.pageUrl(pathName));
  await page.getByTestId("splash").waitFor({ state: "detached", timeout: 10000 });
  return page;
}

export async function saveScreenshot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`) });
}

/** The hooks of a file of page tests: one test host and one browser for the file; every case
 * starts from empty web storage on the first page and ends with nothing said on the console and
 * no rule of the policy broken. `bind` receives `{host, browser, page}` whenever they change. */
export function useAppSession(bind) {
  const session = {};
  before(async () => {
    session.host = await startHost();
    session.browser = await startBrowser(session.host);
    bind(session);
  });
  beforeEach(async () => {
    const { browser, host } = session;
    session.page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await session.page.goto(host.pageUrl("/"));
    await session.page.evaluate(() => localStorage.clear());
    bind(session);
  });
  afterEach(() => assert.deepEqual(session.browser.takeProblems(), []));
  after(async () => {
    await session.browser?.close();
    await session.host?.stop();
  });
}
