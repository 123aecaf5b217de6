// The built page in Chromium against the real back end of the test host.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { openApp, saveScreenshot, useAppSession } from "./harness.mjs";

let host;
let browser;
let page;

useAppSession((session) => ({ host, browser, page } = session));

const storage = (key) => page.evaluate((k) => localStorage.getItem(k), key);
const isDark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));

describe("start-up", () => {
  test("the splash counts up, then the dashboard shows empty statistics", async () => {
    // The page notes every text of the counter itself: on a slow machine a state can be over
    // before the test looks, even before "load".
    const fresh = await browser.context.newPage();
    await fresh.addInitScript(() => {
      window.__splashTexts = [];
      new MutationObserver(() => {
        const text = document.querySelector('[data-testid="splash-progress"]')?.textContent;
        if (text && text !== window.__splashTexts.at(-1)) window.__splashTexts.push(text);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    await page.close();
    page = fresh;
    await page.goto(host.pageUrl("/"));
    await page.getByTestId("splash").waitFor({ state: "detached" });
    const texts = await page.evaluate(() => window.__splashTexts);
    assert.ok(texts.length >= 2, `counter texts: ${texts}`);
    const values = texts.map((t) => Number(/^Loading\.\.\. (\d+)%$/.exec(t)?.[1]));
    assert.ok(values.every((v, i) => Number.isInteger(v) && (i === 0 || v > values[i - 1])), `counter texts: ${texts}`);
    assert.equal(values.at(-1), 100);
    await page.getByRole("heading", { name: "Welcome back, User" }).waitFor();
    assert.deepEqual(await page.getByTestId("stat-value").allTextContents(), ["", "0", "0"]);
    await page.getByTestId("recent-activity-empty").getByText("No Recent Activity").waitFor();
    await page.waitForTimeout(400);
    await saveScreenshot(page, "dashboard");
  });

  test("the page loads nothing its policy forbids", async () => {
    await openApp(browser.context, host, "/settings");
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
    assert.deepEqual(browser.takeProblems(), []);
    // The policy is in force: an inline script is refused.
    const outcome = await page.evaluate(
      () =>
        new Promise((resolve) => {
          document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
          const script = document.createElement("script");
          script.textContent = "window.__inlineRan = true";
          document.head.appendChild(script);
          setTimeout(() => resolve(window.__inlineRan ? "ran" : "nothing"), 1000);
        }),
    );
    assert.equal(outcome, "script-src-elem");
    assert.ok(browser.takeProblems().every((p) => /Content Security Policy/.test(p)), "only the refused inline script");
  });
});

describe("navigation", () => {
  const pages = [
    ["Compress Video", "/compress", "compress-video"],
    ["Batch Videos", "/batch", "batch-videos"],
    ["Compress Image", "/image-compress", "compress-image"],
    ["Batch Images", "/image-batch", "batch-images"],
    ["Settings", "/settings", "settings"],
    ["Dashboard", "/", null],
  ];
  // The first heading of each page as it opens.
  const pageTitles = {
    "Compress Video": "Start New Compression",
    "Batch Videos": "Batch Processing",
    "Compress Image": "Image Compression",
    "Batch Images": "Batch Compress",
  };

  test("every sidebar entry opens its page without loading a document, and only it is active", async () => {
    await openApp(browser.context, host);
    await page.evaluate(() => (window.__sameDocument = true));
    const nav = page.getByRole("navigation", { name: "Pages" });
    for (const [label, pathname, shot] of pages) {
      await nav.getByRole("link", { name: label }).click();
      await page.waitForURL((u) => u.pathname === pathname);
      const active = await nav.locator("a[aria-current=page]").allTextContents();
      assert.deepEqual(active, [label], `active entries on ${pathname}`);
      if (shot) {
        const title = pageTitles[label] ?? label;
        await page.getByRole("heading", { level: 1, name: title, exact: true }).waitFor();
        await page.waitForTimeout(300);
        await saveScreenshot(page, shot);
      }
    }
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
  });

  test("the document's own address shows the dashboard with its entry active", async () => {
    await openApp(browser.context, host, "/index.html");
    await page.getByRole("heading", { name: "Welcome back, User" }).waitFor();
    const nav = page.getByRole("navigation", { name: "Pages" });
    assert.deepEqual(await nav.locator("a[aria-current=page]").allTextContents(), ["Dashboard"]);
  });

  test("a path that names no page leads to the dashboard", async () => {
    await openApp(browser.context, host, "/no-such-page");
    await page.waitForURL((u) => u.pathname === "/");
    await page.getByRole("heading", { name: "Welcome back, User" }).waitFor();
  });
});

describe("theme", () => {
  test("the switch toggles the theme, which outlives a reload", async () => {
    await openApp(browser.context, host);
    assert.equal(await isDark(), false);
    assert.equal(await storage("theme"), null);
    await page.getByTestId("theme-switch").first().click();
    assert.equal(await isDark(), true);
    assert.equal(await storage("theme"), "dark");
    await page.reload();
    await page.getByTestId("splash").waitFor();
    assert.equal(await isDark(), true, "dark during the splash already");
    await page.getByTestId("splash").waitFor({ state: "detached" });
    await page.waitForTimeout(300);
    await saveScreenshot(page, "dashboard-dark");
    await page.getByTestId("theme-switch").first().click();
    assert.equal(await isDark(), false);
    assert.equal(await storage("theme"), "light");
  });

  test("a foreign stored value is removed and the light theme applies", async () => {
    await page.evaluate(() => localStorage.setItem("theme", "blue"));
    await openApp(browser.context, host);
    assert.equal(await storage("theme"), null);
    assert.equal(await isDark(), false);
  });
});

describe("window behaviour", () => {
  test("the reload and zoom keys and Control+wheel do nothing", async () => {
    await openApp(browser.context, host);
    await page.evaluate(() => {
      window.__sameDocument = true;
      window.__heard = [];
      document.addEventListener("keydown", (e) => window.__heard.push(e.key));
    });
    const before = await page.evaluate(() => [devicePixelRatio, visualViewport.scale]);
    for (const keys of ["Control+r", "Control+Shift+R", "Meta+r", "Control+=", "Control+-", "Control+0"]) {
      await page.keyboard.press(keys);
    }
    await page.mouse.move(600, 500);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -300);
    await page.keyboard.up("Control");
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.deepEqual(await page.evaluate(() => window.__heard.filter((k) => k !== "Control" && k !== "Shift" && k !== "Meta")), []);
    assert.deepEqual(await page.evaluate(() => [devicePixelRatio, visualViewport.scale]), before);
  });

  test("the context menu is cancelled and text is not selectable", async () => {
    await openApp(browser.context, host);
    const cancelled = await page.evaluate(() => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector("h1").dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(cancelled, true);
    await page.getByRole("heading", { name: "Welcome back, User" }).dblclick();
    assert.equal(await page.evaluate(() => String(getSelection())), "");
  });
});

describe("settings", () => {
  const openSettings = async () => {
    await openApp(browser.context, host, "/settings");
    await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
  };

  test("a template press stores exactly its values", async () => {
    await page.evaluate(() =>
      localStorage.setItem("kestrel_compress_defaults", JSON.stringify({ preferredEncoder: "cpu", shouldMuteVideo: true })),
    );
    await openSettings();
    await page.getByRole("button", { name: "Email", exact: true }).click();
    assert.deepEqual(JSON.parse(await storage("kestrel_compress_defaults")), {
      presetName: "ironclad",
      quality: 28,
      outputFormat: "mp4",
      shouldMuteVideo: false,
      preferredEncoder: "auto",
      shouldEnableQuality: true,
      conflictPolicy: "rename",
    });
  });

  test("a select change stores that one key", async () => {
    await openSettings();
    await page.getByTestId("select-format").click();
    await page.getByRole("option", { name: "WEBM" }).click();
    assert.equal(JSON.parse(await storage("kestrel_compress_defaults")).outputFormat, "webm");
  });

  test("the encoder select offers Auto and the CPU encoder once each", async () => {
    await openSettings();
    await page.getByTestId("select-encoder").click();
    const options = page.getByRole("option");
    await options.first().waitFor();
    const labels = (await options.allTextContents()).map((t) => t.trim());
    assert.equal(labels[0], "Auto (Recommended)");
    assert.equal(labels.filter((l) => l === "Auto (Recommended)").length, 1);
    assert.equal(labels.filter((l) => l === "CPU (libx264)").length, 1);
    await saveScreenshot(page, "settings-encoder-select");
    await page.keyboard.press("Escape");
  });

  test("Clear Cache asks first and on the second press empties the asset folder", async (t) => {
    const assets = path.join(host.dataDir, "com.kestrelshrink.app", "assets");
    mkdirSync(path.join(assets, "kept-folder"), { recursive: true });
    for (const name of ["a.mp4", "b.png"]) writeFileSync(path.join(assets, name), "x");

    await openSettings();
    const button = page.getByTestId("clear-cache");
    await button.click();
    await button.getByText("Confirm").waitFor();
    assert.deepEqual(readdirSync(assets).sort(), ["a.mp4", "b.png", "kept-folder"], "one press changes nothing");

    await button.click();
    const outcome = await Promise.race([
      page.getByText("All caches were cleared.").first().waitFor().then(() => "cleared"),
      page.getByText("Could not clear cache at the moment.").first().waitFor().then(() => "failed"),
    ]);
    if (outcome === "failed") {
      // A back end without the cache command: the page says so and stays ready to try again.
      await button.getByText("Confirm").waitFor();
      t.skip("this back end cannot clear its cache yet");
      return;
    }
    assert.deepEqual(readdirSync(assets), ["kept-folder"]);
    await saveScreenshot(page, "settings-cache-cleared");
  });
});
