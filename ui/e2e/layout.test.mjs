// Every page at the window's minimum and default widths and on a full-HD screen, in both themes:
// nothing clipped, text readable, toasts clear of the controls, and the splash cheap to draw.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { openApp, saveScreenshot, startBrowser, startHost, repoRoot } from "./harness.mjs";

const corpus = process.env.KESTREL_CORPUS ?? path.join(repoRoot, "..", "shared", "corpus");
const sampleVideo = path.join(corpus, "video", "bbb_vp9_noaudio_320x180_10s.webm");
const sampleImage = path.join(corpus, "png", "photo-rgb_kodim03_768x512.png");
// One name without a break opportunity, wider than its column on its own, and one that wraps.
const longName = "a_holiday_recording_with_a_very_long_name_that_never_seems_to_end_at_all_20260714.webm";
const wrappingName = "a-holiday-recording-with-a-very-long-name-that-never-seems-to-end-at-all-2026-07-14.webm";

let host;
let browser;
let page;

before(async () => {
  host = await startHost();
  browser = await startBrowser(host);
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
});

// The page says nothing on its console and breaks no rule of its policy.
afterEach(() => assert.deepEqual(browser.takeProblems(), []));

after(async () => {
  await browser?.close();
  await host?.stop();
});

const answerDialog = (answer) => host.post("/test/dialog", answer);

function folderWith(name, files) {
  const dir = path.join(host.root, name);
  mkdirSync(dir, { recursive: true });
  for (const [target, source] of Object.entries(files)) copyFileSync(source, path.join(dir, target));
  return dir;
}

async function useTheme(theme) {
  await page.evaluate((t) => localStorage.setItem("theme", t), theme);
}

/** Texts whose contrast against what lies behind them is below AA: 4.5:1, or 3:1 for large text. */
function lowContrastTexts() {
  const parse = (c) => {
    const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(c);
    return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : null;
  };
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
  const luminance = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (l1 + 0.05) / (l2 + 0.05);
  };
  // What lies behind an element: the backgrounds of it and its ancestors, composed; null where a
  // picture or gradient is behind it, which this check cannot judge.
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.backgroundImage !== "none") return null;
      const c = parse(style.backgroundColor);
      if (c && c[3] > 0) {
        layers.push(c);
        if (c[3] === 1) break;
      }
    }
    let colour = [255, 255, 255, 1];
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const found = [];
  for (const el of document.querySelectorAll("body *")) {
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own || el.closest("[aria-hidden=true], [disabled], [data-disabled=true], svg")) continue;
    const rect = el.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0) continue;
    const style = getComputedStyle(el);
    if (style.visibility === "hidden") continue;
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) opacity *= +getComputedStyle(e).opacity;
    if (opacity < 1) continue;
    const fg = parse(style.color);
    const bg = backdrop(el);
    if (!fg || fg[3] === 0 || !bg) continue;
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && +style.fontWeight >= 700);
    const r = ratio(over(fg, bg), bg);
    if (r < (large ? 3 : 4.5)) found.push(`${el.textContent.trim().slice(0, 40)} (${r.toFixed(2)}: ${style.color} on ${bg.slice(0, 3)})`);
  }
  return found;
}

/** Elements whose text is cut: wider content than box, with the box hiding the rest. A cut name
 * that carries its whole text as a title is meant so. */
function clippedTexts() {
  const found = [];
  for (const el of document.querySelectorAll("[data-slot=value], td, th, button, p, span")) {
    const style = getComputedStyle(el);
    if (style.overflow === "visible" && style.textOverflow !== "ellipsis") continue;
    if (el.scrollWidth > el.clientWidth + 1 && !el.closest("[title]")) found.push(el.textContent.trim().slice(0, 40));
  }
  return found;
}

/** The main area scrolls sideways when something in it is wider than the window leaves. */
const overflowsSideways = () => [...document.querySelectorAll("main, main *")].some((e) => {
  const s = getComputedStyle(e);
  return (s.overflowX === "auto" || s.overflowX === "scroll" || e.tagName === "MAIN") && e.scrollWidth > e.clientWidth + 1;
});

const pages = [
  ["dashboard", "/"],
  ["compress-video", "/compress"],
  ["batch-videos", "/batch"],
  ["compress-image", "/image-compress"],
  ["batch-images", "/image-batch"],
  ["settings", "/settings"],
];

describe("every page, both themes, 1080, 1280 and 1920 pixels wide", { skip: !existsSync(sampleVideo) && "the sample video is missing" }, () => {
  for (const [width, height] of [[1080, 800], [1280, 800], [1920, 1080]]) {
    for (const theme of ["light", "dark"]) {
      test(`${width}x${height}, ${theme}`, async () => {
        await page.setViewportSize({ width, height });
        await page.goto(host.pageUrl("/"));
        await page.evaluate(() => localStorage.clear());
        // A stored CPU choice and its long label fill the Encoder select.
        await page.evaluate(() => localStorage.setItem("kestrel_compress_defaults", JSON.stringify({ preferredEncoder: "cpu" })));
        await useTheme(theme);
        const problems = [];
        for (const [name, route] of pages) {
          await openApp(browser.context, host, route);
          await page.locator("main h1").first().waitFor();
          if (name === "batch-videos") {
            await answerDialog(folderWith("long-names", { [longName]: sampleVideo, [wrappingName]: sampleVideo, "b.webm": sampleVideo }));
            await page.getByTestId("select-folder").click();
            await page.getByTestId("batch-row").nth(2).waitFor();
            const icon = await page.getByTestId("batch-row").filter({ hasText: wrappingName }).locator("td").nth(1).locator("svg").boundingBox();
            if (icon.width < 16) problems.push(`${name}: the file icon is ${icon.width} px wide`);
          }
          if (name === "compress-image" && existsSync(sampleImage)) {
            await answerDialog(sampleImage);
            await page.getByTestId("image-picker").click();
            await page.getByTestId("image-name").waitFor();
          }
          await page.waitForTimeout(700);
          await saveScreenshot(page, `page-${name}-${width}-${theme}`);
          if (await page.evaluate(overflowsSideways)) problems.push(`${name}: the page is wider than the window`);
          for (const t of await page.evaluate(clippedTexts)) problems.push(`${name}: "${t}" is cut`);
          for (const t of await page.evaluate(lowContrastTexts)) problems.push(`${name}: low contrast "${t}"`);
        }
        assert.deepEqual(problems, []);
      });
    }
  }
});

describe("compress image", { skip: !existsSync(sampleImage) && "the sample image is missing" }, () => {
  test("the chosen choices are marked in the dark theme; sizes stay on one line; toasts leave the button free", async () => {
    await page.setViewportSize({ width: 1080, height: 800 });
    await page.goto(host.pageUrl("/"));
    await page.evaluate(() => localStorage.clear());
    await useTheme("dark");
    await openApp(browser.context, host, "/image-compress");
    await answerDialog(sampleImage);
    await page.getByTestId("image-picker").click();
    await page.getByTestId("image-name").waitFor();
    const border = (id) => page.getByTestId(id).evaluate((e) => getComputedStyle(e).borderTopColor);
    assert.equal(await border("format-png"), "rgb(16, 185, 129)");
    assert.equal(await border("preset-medium"), "rgb(16, 185, 129)");

    await page.getByTestId("compress-image").click();
    await page.getByTestId("image-result").waitFor({ timeout: 60000 });
    await page.getByText("Image compressed successfully!").first().waitFor();
    const lines = (id) => page.getByTestId(id).evaluate((e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
    for (const id of ["image-original-size", "image-compressed-size", "image-savings"]) assert.equal(await lines(id), 1, id);
    const toasts = await page.locator("[data-sonner-toast]").evaluateAll((ts) => ts.map((t) => t.getBoundingClientRect().toJSON()));
    const button = await page.getByTestId("compress-image").boundingBox();
    const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    await saveScreenshot(page, "image-result-with-toast");
    assert.ok(toasts.length > 0);
    assert.deepEqual(toasts.filter((t) => overlaps(t, button)), []);
  });
});

test("moving over the sidebar while changing pages warns of nothing", async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const warnings = [];
  const listen = (m) => {
    if (m.type() === "warning" || m.type() === "error") warnings.push(m.text());
  };
  page.on("console", listen);
  try {
    await openApp(browser.context, host, "/");
    const names = ["Compress Video", "Batch Videos", "Compress Image", "Batch Images", "Settings", "Dashboard"];
    const centre = async (name) => {
      const b = await page.locator("aside").getByRole("link", { name, exact: true }).boundingBox();
      return [b.x + 20, b.y + b.height / 2];
    };
    for (let round = 0; round < 3; round++) {
      for (const name of names) {
        for (const other of names) {
          await page.mouse.move(...(await centre(other)), { steps: 3 });
          await page.waitForTimeout(30);
        }
        await page.mouse.move(...(await centre(name)), { steps: 5 });
        await page.waitForTimeout(60);
        await page.mouse.down();
        await page.mouse.up();
        await page.waitForTimeout(300);
      }
    }
  } finally {
    page.off("console", listen);
  }
  assert.deepEqual(warnings.filter((w) => /preload|Invariant/i.test(w)), []);
});

test("the splash turns its glow without filters, by transform alone", async () => {
  await page.goto(host.pageUrl("/"));
  await page.getByTestId("splash").waitFor();
  const drawing = await page.getByTestId("splash").evaluate((splash) => ({
    filtered: [splash, ...splash.querySelectorAll("*")].filter((e) => getComputedStyle(e).filter !== "none").length,
    animated: document
      .getAnimations()
      .filter((a) => a.effect?.target && splash.contains(a.effect.target) && a.effect.getTiming().iterations === Infinity)
      .map((a) => a.effect.getKeyframes().flatMap((k) => Object.keys(k).filter((p) => !["offset", "easing", "composite", "computedOffset"].includes(p)))),
  }));
  assert.equal(drawing.filtered, 0);
  assert.ok(drawing.animated.length > 0, "the glow turns");
  for (const properties of drawing.animated) for (const p of properties) assert.ok(["transform", "opacity"].includes(p), p);
});
