// Starts the test host on a fresh data folder and a headless Chromium that reaches nothing but
// the host on the loopback address.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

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

export async function startBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), "kestrel-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1280, height: 992 },
  });
  // Nothing but the test host may be reached.
  await context.route(/^(?!http:\/\/127\.0\.0\.1:\d+\/)/, (route) => route.abort("blockedbyclient"));
  return {
    context,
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
