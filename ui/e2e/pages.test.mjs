// The video, batch and single-image pages in Chromium, on real files, against the real back end.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { openApp, saveScreenshot, useAppSession, repoRoot } from "./harness.mjs";

const corpus = process.env.KESTREL_CORPUS ?? path.join(repoRoot, "..", "shared", "corpus");
const sampleVideo = path.join(corpus, "video", "bbb_vp9_noaudio_320x180_10s.webm");
const sampleImage = path.join(corpus, "png", "photo-rgb_kodim03_768x512.png");

let host;
let browser;
let page;

useAppSession((session) => ({ host, browser, page } = session));

/** The next open or save dialog answers this path. */
const answerDialog = (answer) => host.post("/test/dialog", answer);

/** Waits for the end of a video run and fails at once with the page's message when it failed. */
async function compressionEnds() {
  const success = page.getByText("Compression Successful!");
  const failure = page.getByText("Something went wrong during compression.");
  await success.or(failure).first().waitFor({ timeout: 120000 });
  assert.ok(await success.isVisible(), "the compression failed");
}

function folderWith(name, files) {
  const dir = path.join(host.root, name);
  mkdirSync(dir, { recursive: true });
  for (const [target, source] of Object.entries(files)) {
    if (source === null) writeFileSync(path.join(dir, target), "not media");
    else copyFileSync(source, path.join(dir, target));
  }
  return dir;
}

describe("compress video", { skip: !existsSync(sampleVideo) && "the sample video is missing" }, () => {
  test("pick, see the info, cancel a run, compress with progress and save", async () => {
    await openApp(browser.context, host, "/compress");
    await answerDialog(sampleVideo);
    await page.getByTestId("video-picker").click();
    await page.getByTestId("video-config").waitFor({ timeout: 20000 });
    assert.equal((await page.getByTestId("info-duration").textContent()).replace("Duration", ""), "00:00:10.00");
    assert.match(await page.getByTestId("info-resolution").textContent(), /320 × 180/);
    assert.match(await page.getByTestId("info-format").textContent(), /WEBM/);
    await page.locator('img[alt="video to compress"]').first().waitFor();
    assert.ok(await page.locator('img[alt="video to compress"]').first().evaluate((img) => img.naturalWidth > 0));
    await saveScreenshot(page, "compress-video-selected");

    // A run cancelled on the second press returns to the configuration.
    await page.getByTestId("start-compression").click();
    await page.getByTestId("compression-progress").waitFor();
    const cancel = page.getByTestId("cancel-compression");
    // The button takes no press in its first half second (a double click on Start lands there).
    await cancel.waitFor();
    await page.waitForTimeout(1000);
    await cancel.click();
    await cancel.getByText("Confirm Cancel").waitFor();
    await cancel.click();
    await page.getByTestId("start-compression").waitFor({ timeout: 20000 });

    // Now a whole run: WebM output, as the source's own container.
    // A percentage may show only briefly on a fast run: the page itself notes that it was shown.
    await page.evaluate(() => {
      window.__percentShown = false;
      const shown = () =>
        [...document.querySelectorAll('[data-testid="progress-text"]')].some((e) => /%$/.test(e.textContent));
      new MutationObserver(() => (window.__percentShown ||= shown())).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
      });
    });
    await page.getByTestId("start-compression").click();
    await page.getByTestId("compression-progress").waitFor();
    await saveScreenshot(page, "compress-video-progress");
    await compressionEnds();
    assert.equal(await page.evaluate(() => window.__percentShown), true, "a percentage was shown during the run");
    assert.match(await page.getByText(/^Encoder Used:/).textContent(), /Encoder Used: \S/);

    const target = path.join(host.root, "saved-video.webm");
    await answerDialog(target);
    await page.getByTestId("save-video").click();
    await page.getByTestId("save-video").getByText("Saved").waitFor({ timeout: 20000 });
    assert.ok(statSync(target).size > 1000);
    assert.equal(await page.getByTestId("save-video").isDisabled(), true);
    await page.getByRole("button", { name: "Show in File Explorer" }).waitFor();
    await saveScreenshot(page, "compress-video-saved");

    const history = JSON.parse(await page.evaluate(() => localStorage.getItem("kestrel_compress_stats")));
    assert.deepEqual(
      history.recentActivities.map((e) => e.status),
      ["completed", "failed"],
      "the finished run completed; the cancelled one reads as not completed",
    );
    await page.getByRole("button", { name: "Select New Video" }).click();
    await page.getByTestId("video-picker").waitFor();
  });
});

describe("transform editor", { skip: !existsSync(sampleVideo) && "the sample video is missing" }, () => {
  test("a rotation changes the base size of the dimensions, which keep their aspect when typed", async () => {
    await openApp(browser.context, host, "/compress");
    // The job outlives the page: start from the picker whatever the last case left.
    if (await page.getByRole("button", { name: "Select New Video" }).isVisible()) {
      await page.getByRole("button", { name: "Select New Video" }).click();
    }
    await answerDialog(sampleVideo);
    await page.getByTestId("video-picker").click();
    await page.getByTestId("video-config").waitFor({ timeout: 20000 });
    await page.getByTestId("switch-dimensions").click();
    const size = async () => [Number(await page.getByLabel("Width").inputValue()), Number(await page.getByLabel("Height").inputValue())];
    assert.deepEqual(await size(), [320, 180]);
    await page.getByTestId("switch-transform").click();
    await page.getByTestId("transform-editor").waitFor();
    // The editor settles 500 ms after its last change.
    const rotateLeft = async () => {
      await page.getByRole("button", { name: "Rotate Left" }).click();
      let [w, h] = await size();
      for (let i = 0; i < 100 && w === 320; i++) {
        await page.waitForTimeout(100);
        [w, h] = await size();
      }
      assert.ok(w <= 180 && h > 0, `crop after the rotation: ${w} × ${h}`);
      return [w, h];
    };
    const [w, h] = await rotateLeft();
    await saveScreenshot(page, "compress-video-transform");
    await page.getByLabel("Width").fill(String(Math.round(w / 2)));
    await page.getByLabel("Width").blur();
    const [w2, h2] = await size();
    assert.equal(w2, Math.round(w / 2));
    assert.equal(h2, Math.floor(w2 / (w / h) + 0.5));
    // Off again: the video's own size is the base once more.
    await page.getByTestId("switch-transform").click();
    await page.getByTestId("transform-editor").waitFor({ state: "detached" });
    assert.deepEqual(await size(), [320, 180]);

    // On again with a fresh history: the back end takes the rotation and its crop.
    await page.getByTestId("switch-transform").click();
    await page.getByTestId("transform-editor").waitFor();
    await rotateLeft();
    await page.getByTestId("start-compression").click();
    await compressionEnds();
    await page.getByRole("button", { name: "Select New Video" }).click();
  });
});

describe("compress image", { skip: !existsSync(sampleImage) && "the sample image is missing" }, () => {
  test("a PNG preselects PNG, compresses and is saved into a chosen folder", async () => {
    await openApp(browser.context, host, "/image-compress");
    await answerDialog(sampleImage);
    await page.getByTestId("image-picker").click();
    await page.getByTestId("image-name").filter({ hasText: "photo-rgb_kodim03_768x512.png" }).waitFor();
    assert.equal(await page.getByTestId("format-png").getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByTestId("preset-medium").getAttribute("aria-pressed"), "true");

    await page.getByTestId("format-webp").click();
    await page.getByTestId("compress-image").click();
    await page.getByTestId("image-result").waitFor({ timeout: 60000 });
    assert.match(await page.getByTestId("image-savings").textContent(), /^\d+\.\d%$/);
    await saveScreenshot(page, "compress-image-result");

    const folder = folderWith("image-saved", {});
    await answerDialog(folder);
    await page.getByTestId("save-image").click();
    await page.getByTestId("save-image").getByText("Saved").waitFor();
    const saved = readdirSync(folder);
    assert.equal(saved.length, 1);
    assert.match(saved[0], /^img_.+\.webp$/);
  });
});

describe("batch images", { skip: !existsSync(sampleImage) && "the sample image is missing" }, () => {
  test("a folder's images go to the output folder; other files are not listed", async () => {
    const folder = folderWith("batch-images", { "a.png": sampleImage, "B.PNG": sampleImage, "notes.txt": null });
    await openApp(browser.context, host, "/image-batch");
    await answerDialog(folder);
    await page.getByTestId("select-folder").click();
    await page.getByText("Found 2 image(s)").first().waitFor();
    assert.equal(await page.getByTestId("batch-row").count(), 2);
    await page.getByTestId("start-batch").click();
    await page.getByText("Batch compression completed! 2/2 images processed.").first().waitFor({ timeout: 60000 });
    assert.deepEqual(
      await page.getByTestId("batch-row").evaluateAll((rows) => rows.map((r) => r.dataset.status)),
      ["completed", "completed"],
    );
    const out = readdirSync(path.join(folder, "Kestrelshrink Output")).sort();
    assert.deepEqual(out, ["B.webp", "a.webp"]);
    await saveScreenshot(page, "batch-images-done");
  });
});

describe("batch videos", { skip: !existsSync(sampleVideo) && "the sample video is missing" }, () => {
  test("a folder's video is compressed to MP4 in the output folder, beside an existing one", async () => {
    const folder = folderWith("batch-videos", { "clip.webm": sampleVideo });
    // An output of that name exists already: the default policy writes the next free name.
    mkdirSync(path.join(folder, "Kestrelshrink Output"));
    writeFileSync(path.join(folder, "Kestrelshrink Output", "clip.mp4"), "older");
    await openApp(browser.context, host, "/batch");
    await answerDialog(folder);
    await page.getByTestId("select-folder").click();
    await page.getByText("Found 1 video(s)").first().waitFor();
    await page.getByTestId("start-batch").click();
    await page.getByText("Batch compression completed! 1/1 videos processed.").first().waitFor({ timeout: 120000 });
    const out = readdirSync(path.join(folder, "Kestrelshrink Output")).sort();
    assert.deepEqual(out, ["clip (1).mp4", "clip.mp4"]);
    assert.ok(statSync(path.join(folder, "Kestrelshrink Output", "clip (1).mp4")).size > 1000);
    assert.match(await page.getByTestId("batch-row").textContent(), /CPU|GPU/);
    await saveScreenshot(page, "batch-videos-done");
  });
});
