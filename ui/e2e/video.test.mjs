// The single-video page as a person uses it: quick edits, quick clicks, page changes mid-edit,
// saving and looking at the result, in both themes.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { openApp, saveScreenshot, useAppSession, repoRoot } from "./harness.mjs";

const corpus = process.env.KESTREL_CORPUS ?? path.join(repoRoot, "..", "shared", "corpus");
const sampleVideo = path.join(corpus, "video", "bbb_vp9_noaudio_320x180_10s.webm");

let host;
let browser;
let page;

useAppSession((session) => ({ host, browser, page } = session));

const answerDialog = (answer) => host.post("/test/dialog", answer);

async function pick(file) {
  await answerDialog(file);
  await page.getByTestId("video-picker").click();
}

async function compressionEnds() {
  const success = page.getByText("Compression Successful!");
  const failure = page.getByText("Something went wrong during compression.");
  await success.or(failure).first().waitFor({ timeout: 120000 });
  assert.ok(await success.isVisible(), "the compression failed");
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe("compress video, quickly", { skip: !existsSync(sampleVideo) && "the sample video is missing" }, () => {
  test("files that are no video, or in a container not offered, are handled at intake", async () => {
    const notVideo = path.join(host.root, "notes.mp4");
    writeFileSync(notVideo, "this is a text file, not a video\n".repeat(100));
    await openApp(browser.context, host, "/compress");
    await pick(notVideo);
    await page.getByText("File seems to be corrupted.").first().waitFor({ timeout: 20000 });
    await page.getByTestId("video-picker").waitFor();
    browser.expectProblems(/Could not take in the video/);

    const m4v = path.join(host.root, "clip.m4v");
    copyFileSync(sampleVideo, m4v);
    await pick(m4v);
    await page.getByTestId("video-config").waitFor({ timeout: 20000 });
    assert.match(await page.getByTestId("info-format").textContent(), /M4V/);
    assert.match(await page.getByTestId("select-output-format").textContent(), /MP4/);
    await page.getByRole("button", { name: "Select New Video" }).click();
    await page.getByTestId("video-picker").waitFor();
  });

  test("rotations just before a page change and a double-clicked start give a job that runs", async () => {
    await openApp(browser.context, host, "/compress");
    await pick(sampleVideo);
    await page.getByTestId("video-config").waitFor({ timeout: 20000 });
    await page.getByTestId("switch-transform").click();
    const rotate = page.getByRole("button", { name: "Rotate Left" });
    await rotate.and(page.locator(":not([disabled])")).waitFor();
    // The first layout settles.
    await page.waitForTimeout(1000);

    // Rotate, and leave the page before the editor settles; back again, the editor shows it.
    await rotate.click();
    const nav = page.getByRole("navigation", { name: "Pages" });
    await nav.getByRole("link", { name: "Dashboard" }).click();
    await page.getByRole("heading", { name: "Welcome back, User" }).waitFor();
    await nav.getByRole("link", { name: "Compress Video" }).click();
    await rotate.and(page.locator(":not([disabled])")).waitFor();
    await saveScreenshot(page, "compress-video-transform-returned");

    // Rotate again and start at once, with a double click.
    const sent = page.waitForRequest((r) => r.url().includes("/ipc/compress_video"));
    await rotate.click();
    await page.getByTestId("start-compression").dblclick();
    // Each rotation is followed by the crop of the turned picture: after two quarter turns the
    // last crop lies inside the frame in its own orientation.
    const history = JSON.parse((await sent).postData()).transformsHistory;
    assert.deepEqual(
      history.map((s) => s.type),
      ["crop", "rotate", "crop", "rotate", "crop"],
      JSON.stringify(history),
    );
    const last = history.at(-1).value;
    assert.ok(last.left + last.width <= 320.5 && last.top + last.height <= 180.5, `last crop ${JSON.stringify(last)}`);
    const cancel = page.getByTestId("cancel-compression");
    await cancel.waitFor();
    assert.equal((await cancel.textContent()).trim(), "Cancel", "the second click did not arm the cancel");
    await compressionEnds();

    // A failed save shows its toast clear of the footer's buttons, also in the smallest window.
    await page.setViewportSize({ width: 1080, height: 800 });
    await answerDialog(path.join(host.root, "no-such-folder", "out.webm"));
    await page.getByTestId("save-video").click();
    const toast = page.locator("[data-sonner-toast]").filter({ hasText: "Could not save video to the given path." });
    await toast.first().waitFor();
    await page.waitForTimeout(500);
    const footer = [await page.getByRole("button", { name: "Select New Video" }).boundingBox(), await page.getByTestId("save-video").boundingBox()];
    for (const box of await toast.evaluateAll((list) => list.map((t) => t.getBoundingClientRect().toJSON()))) {
      for (const button of footer) assert.ok(!overlaps(box, button), `toast ${JSON.stringify(box)} covers ${JSON.stringify(button)}`);
    }
    await saveScreenshot(page, "compress-video-save-failed");
    browser.expectProblems(/Could not save the video/);
    await page.setViewportSize({ width: 1280, height: 992 });

    // Saved for real: the After player plays the file where it now is.
    const target = path.join(host.root, "kept.webm");
    await answerDialog(target);
    await page.getByTestId("save-video").click();
    await page.getByTestId("save-video").getByText("Saved").waitFor({ timeout: 20000 });
    const players = page.locator("video");
    assert.equal(await players.count(), 2);
    const size = await players.nth(1).evaluate(
      (v) =>
        new Promise((resolve) => {
          if (v.readyState >= 1 && !v.error) return resolve([v.videoWidth, v.videoHeight]);
          v.addEventListener("loadedmetadata", () => resolve([v.videoWidth, v.videoHeight]), { once: true });
          v.addEventListener("error", () => resolve(`error ${v.error?.code}`), { once: true });
          v.load();
        }),
    );
    assert.ok(Array.isArray(size) && size[0] > 0 && size[1] > 0, `the After player: ${size}`);
    await saveScreenshot(page, "compress-video-saved-light");
    await page.getByTestId("theme-switch").first().click();
    await page.waitForTimeout(300);
    await saveScreenshot(page, "compress-video-saved-dark");
    await page.getByTestId("theme-switch").first().click();
    await page.getByRole("button", { name: "Select New Video" }).click();
  });
});
