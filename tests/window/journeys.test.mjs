// What a new user does, in the program's own window: each journey starts the real program on a
// home folder of its own, picks real files through the dialogs and checks what lands on disk.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, openSync, readSync, closeSync, readdirSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { App, allowedCores, busyLoops, corpus, waitFor } from "./window.mjs";

const minutes = (n) => n * 60000;
const clip = path.join(corpus, "video", "skyline_h264-aac_640x360_17s.mp4");
const longClip = path.join(corpus, "video", "bbb_vp8-vorbis_1280x720_30s.webm");
const smallClip = path.join(corpus, "video", "bear_vp9_odd-161x121_29.97fps_1s.webm");
// Landscape frames with a quarter-turn rotation: shown 320 × 568.
const phoneClip = path.join(corpus, "video", "iphone4s_rotate90_h264-aac_568x320_29.97fps_2.2s.mov");
const halfSecondClip = path.join(corpus, "video", "slowmo_h264_noaudio_1280x720_0.5s.mp4");
const png = path.join(corpus, "png", "photo-rgb_kodim03_768x512.png");
const tiff = path.join(corpus, "tiff", "rgb-deflate_harvesters_1165x859.tiff");
const jpeg = path.join(corpus, "jpeg", "nikon-p6000_exif-gps_640x480.jpg");
const damagedJpeg = path.join(corpus, "bad", "truncated-40pct_canon-sx60.jpg");
const damagedVideo = path.join(corpus, "bad", "truncated-50pct_moov-missing.mp4");

let app;

/** One journey: a program of its own; on failure its picture and its output are kept. */
function journey(name, minutesAllowed, body, options) {
  test(name, { timeout: minutes(minutesAllowed) }, async () => {
    app = new App(name.split(":")[0], options);
    try {
      await app.start();
      await body();
    } catch (e) {
      await app.screenshot(`${app.name}-failed`);
      console.log(`--- output of the program and the driver (${app.name}):\n${app.log}`);
      throw e;
    } finally {
      await app.stop();
    }
  });
}

/** Copies corpus files into a folder of the journey's own: {name: source}. */
function folderWith(name, files) {
  const dir = path.join(app.files, name);
  mkdirSync(dir, { recursive: true });
  for (const [target, source] of Object.entries(files)) copyFileSync(source, path.join(dir, target));
  return dir;
}

function probeVideo(file) {
  const r = spawnSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,codec_name", "-of", "json", file], { encoding: "utf8" });
  assert.equal(r.status, 0, `ffprobe ${file}: ${r.stderr}`);
  return JSON.parse(r.stdout).streams[0];
}

function probeShape(file) {
  const r = spawnSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,sample_aspect_ratio:stream_side_data=rotation", "-of", "json", file], { encoding: "utf8" });
  assert.equal(r.status, 0, `ffprobe ${file}: ${r.stderr}`);
  const s = JSON.parse(r.stdout).streams[0];
  return { width: s.width, height: s.height, sar: s.sample_aspect_ratio ?? "N/A", rotation: s.side_data_list?.find((d) => "rotation" in d)?.rotation ?? 0 };
}

function head(file, n = 12) {
  const fd = openSync(file, "r");
  const b = Buffer.alloc(n);
  readSync(fd, b, 0, n, 0);
  closeSync(fd);
  return b;
}

const isDark = () => app.exec(() => document.documentElement.classList.contains("dark"));
// The transcoder's crop keeps to the 4:2:0 chroma grid: an odd side loses its last pixel.
const chromaGrid = (n) => Math.floor(Math.round(n) / 2) * 2;

journey("start: splash, dashboard; theme and defaults outlive a restart", 4, async () => {
  // The driven view is the window's own page on the program's scheme.
  assert.equal(await app.cmd("GET", "/url"), "kestrel://localhost/");
  assert.equal(await app.cmd("GET", "/title"), "Kestrelshrink");
  // The session starts with the window, so the splash is still up; it counts to 100%.
  const splash = await app.find("testid", "splash-progress", { timeout: 60000 });
  assert.match(await app.text(splash), /^Loading\.\.\. \d+%$/);
  await app.ready();
  await app.find("text", "Welcome back, User");
  assert.deepEqual(await app.exec(() => [...document.querySelectorAll('[data-testid="stat-value"]')].map((e) => e.textContent)), ["", "0", "0"]);
  await app.find("text", "No Recent Activity");
  // Pages that are not the program's own never load in its window.
  await app.cmd("POST", "/url", { url: "https://example.org/" }).catch(() => {});
  assert.equal(await app.cmd("GET", "/url"), "kestrel://localhost/");

  assert.equal(await isDark(), false);
  await app.click("testid", "theme-switch");
  await waitFor("the dark theme", isDark);
  await app.open("Settings");
  await app.find("text", "Manage your application preferences");
  await app.click("button", "Web");
  await waitFor("the template's defaults", async () => JSON.parse((await app.storage("kestrel_compress_defaults")) ?? "{}").presetName === "thunderbolt");
  await app.screenshot("settings-dark");

  await app.restart();
  await app.ready();
  assert.equal(await isDark(), true, "the theme came back");
  assert.equal(await app.storage("theme"), "dark");
  const defaults = JSON.parse(await app.storage("kestrel_compress_defaults"));
  assert.equal(defaults.presetName, "thunderbolt");
  assert.equal(defaults.quality, 45);
  await app.open("Settings");
  assert.match(await app.text("testid", "select-preset"), /Thunderbolt/);
  // The page's storage lives in the user's own data folder, nowhere else.
  const webData = path.join(app.home, ".local", "share", "kestrelshrink");
  assert.ok(existsSync(webData), `no web storage under ${webData}`);
  assert.ok(existsSync(app.assetsDir), "the asset folder exists");
});

journey("video: transform, compress with progress, save; a second run cancelled", 10, async () => {
  const source = folderWith("in", { "skyline.mp4": clip, "long.webm": longClip });
  await app.ready();
  await app.open("Compress Video");
  app.answerDialog(path.join(source, "skyline.mp4"));
  await app.click("testid", "video-picker");
  await app.find("testid", "video-config", { timeout: 60000 });
  assert.match(await app.text("testid", "info-resolution"), /640 × 360/);

  // Transform on: the editor shows the thumbnail, which comes from the media endpoint.
  await app.click("testid", "switch-dimensions");
  await app.click("testid", "switch-transform");
  const editor = await app.find("testid", "transform-editor");
  const picture = await waitFor("the editor's picture", () =>
    app.exec((root) => {
      const img = [...root.querySelectorAll("img")].find((i) => i.complete && i.naturalWidth > 0);
      return img ? { width: img.naturalWidth, height: img.naturalHeight } : null;
    }, editor),
  { timeout: 60000 });
  assert.deepEqual(picture, { width: 640, height: 360 });
  const size = () => app.exec(() => ["input-width", "input-height"].map((id) => Number(document.querySelector(`[data-testid="${id}"] input, input[data-testid="${id}"]`)?.value)));

  assert.deepEqual(await size(), [640, 360]);
  await app.click("button", "Rotate Left");
  await waitFor("the crop after the rotation", async () => (await size())[0] <= 360);
  // The whole turned picture, then part of it: the output is upright only if it was turned.
  await app.click("button", "Expand");
  await waitFor("the crop of the whole turned picture", async () => {
    const [w, h] = await size();
    return w > 0 && h > w;
  });
  await app.click("button", "Flip Horizontal");
  const [w0, h0] = await size();
  // A drag while the editor still animates the flip is not taken: drag again until it is.
  const smaller = async () => {
    const s = await size();
    return s[0] < w0 && s[1] < h0 ? s : null;
  };
  const [w, h] = await waitFor("the crop after a drag of its corner", async () => {
    await app.drag(await app.find("css", ".advanced-cropper-handler-wrapper--east-south"), -40, -60);
    return waitFor("the settled crop", smaller, { timeout: 3000 }).catch(() => null);
  }, { timeout: 60000 });
  await app.screenshot("video-transform");
  // The output's size must come from the crop alone.
  await app.click("testid", "switch-dimensions");

  // Progress: a fast run may show a percentage only briefly, so the page notes it.
  await app.exec(() => {
    window.__percentShown = false;
    const seen = () => /%$/.test(document.querySelector('[data-testid="progress-text"]')?.textContent ?? "");
    new MutationObserver(() => (window.__percentShown ||= seen())).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await app.click("testid", "start-compression");
  await app.find("testid", "compression-progress");
  await app.find("text", "Compression Successful!", { timeout: minutes(4) });
  assert.equal(await app.exec(() => window.__percentShown), true, "a percentage was shown");
  assert.match(app.log, new RegExp(`Final vf filter transpose=2,hflip,crop=${Math.round(w)}:${Math.round(h)}:`));

  const target = path.join(app.files, "saved.mp4");
  app.answerDialog(target);
  await app.click("testid", "save-video");
  await waitFor("the saved state", async () => /Saved/.test(await app.text("testid", "save-video")));
  const asked = app.dialogsAsked().at(-1);
  assert.equal(asked.save, true);
  assert.equal(asked.options.title, "Choose location to save the compressed video.");
  assert.equal(asked.options.defaultPath, "kestrelshrink-skyline.mp4");
  const out = probeVideo(target);
  assert.deepEqual([out.width, out.height], [chromaGrid(w), chromaGrid(h)], "the saved video has the cropped size");
  assert.ok(out.height > out.width, `the saved video is turned: ${out.width} × ${out.height}`);
  await app.find("button", "Show in File Explorer");
  await app.screenshot("video-saved");

  // A second run, cancelled with the two presses; the transcoder ends with it.
  await app.click("button", "Select New Video");
  app.answerDialog(path.join(source, "long.webm"));
  await app.click("testid", "video-picker");
  await app.find("testid", "video-config", { timeout: 60000 });
  await app.click("testid", "start-compression");
  await app.find("testid", "compression-progress");
  await waitFor("the transcoder to run", () => app.children().includes("kestrelshrink_f"), { timeout: 60000 });
  const cancel = await app.find("testid", "cancel-compression");
  assert.match(await app.text(cancel), /^Cancel$/);
  // The button takes no press in its first half second (a double click on Start lands there).
  await new Promise((r) => setTimeout(r, 1000));
  await app.click(cancel);
  await waitFor("the confirm step", async () => /Confirm Cancel/.test(await app.text(cancel)));
  assert.ok(await app.locate("testid", "compression-progress"), "one press alone does not cancel");
  await app.click(cancel);
  await app.find("testid", "start-compression", { timeout: 60000 });
  await app.gone("testid", "compression-progress");
  await waitFor("the transcoder to end", () => !app.children().includes("kestrelshrink_f"), { timeout: 60000 });
  const stats = JSON.parse(await app.storage("kestrel_compress_stats"));
  assert.deepEqual(stats.recentActivities.map((e) => e.status), ["failed", "completed"]);
});

journey("history: a job cut short by a killed program reads as not completed at the next start", 5, async () => {
  const source = folderWith("in", { "long.webm": longClip });
  await app.ready();
  await app.open("Compress Video");
  app.answerDialog(path.join(source, "long.webm"));
  await app.click("testid", "video-picker");
  await app.find("testid", "video-config", { timeout: 60000 });
  await app.click("testid", "start-compression");
  await waitFor("the transcoder to run", () => app.children().includes("kestrelshrink_f"), { timeout: 60000 });
  const running = JSON.parse(await app.storage("kestrel_compress_stats")).recentActivities;
  assert.deepEqual(running.map((e) => [e.fileName, e.status]), [["long.webm", "processing"]]);
  // Web storage reaches the disk a moment after the page writes it.
  await new Promise((r) => setTimeout(r, 3000));

  await app.killAndRestart();
  await app.ready();
  const after = JSON.parse(await app.storage("kestrel_compress_stats")).recentActivities;
  assert.deepEqual(after.map((e) => [e.fileName, e.status]), [["long.webm", "failed"]]);
  const line = await app.text("testid", "recent-activity-list");
  assert.match(line, /long\.webm.*Not completed.*Failed/);
  assert.doesNotMatch(line, /Processing/);
});

journey("video: a phone clip keeps the shape it is shown in; a half-second clip can be edited", 10, async () => {
  const source = folderWith("in", { "phone.mov": phoneClip, "short.mp4": halfSecondClip });
  const size = () => app.exec(() => ["input-width", "input-height"].map((id) => Number(document.querySelector(`[data-testid="${id}"] input, input[data-testid="${id}"]`)?.value)));
  const editorPicture = async () => {
    const editor = await app.find("testid", "transform-editor");
    return waitFor("the editor's picture", () =>
      app.exec((root) => {
        const img = [...root.querySelectorAll("img")].find((i) => i.complete && i.naturalWidth > 0);
        return img ? { width: img.naturalWidth, height: img.naturalHeight } : null;
      }, editor),
    { timeout: 60000 });
  };
  // The highest percentage the progress text showed.
  const watchPercent = () =>
    app.exec(() => {
      window.__percentMax = 0;
      const read = () => {
        const m = /([\d.]+)%$/.exec(document.querySelector('[data-testid="progress-text"]')?.textContent ?? "");
        if (m) window.__percentMax = Math.max(window.__percentMax, Number(m[1]));
      };
      new MutationObserver(read).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
  await app.ready();
  await app.open("Compress Video");
  app.answerDialog(path.join(source, "phone.mov"));
  await app.click("testid", "video-picker");
  await app.find("testid", "video-config", { timeout: 60000 });
  // The card, the size fields and the editor's picture all show the clip upright.
  assert.match(await app.text("testid", "info-resolution"), /320 × 568/);
  await app.click("testid", "switch-dimensions");
  assert.deepEqual(await size(), [320, 568]);
  await app.click("testid", "switch-transform");
  assert.deepEqual(await editorPicture(), { width: 320, height: 568 });

  // Turned to landscape, the whole picture kept, then half its width typed.
  await app.click("button", "Rotate Left");
  await app.click("button", "Expand");
  const [w, h] = await waitFor("the crop of the whole turned picture", async () => {
    const [w, h] = await size();
    return w > h && w > 500 ? [w, h] : null;
  }, { timeout: 30000 });
  const widthField = await app.find("css", '[data-testid="input-width"] input, input[data-testid="input-width"]');
  const fieldId = Object.values(widthField)[0];
  const typed = Math.round(w / 2);
  // As a user types: to the end, the old number deleted, the new one, then on to the next field.
  await app.cmd("POST", `/element/${fieldId}/value`, { text: `\uE010${"\uE003".repeat(8)}${typed}\uE004` });
  const [tw, th] = await waitFor("the typed size", async () => {
    const s = await size();
    return s[0] === typed ? s : null;
  });
  assert.equal(th, Math.round(typed / (w / h)));
  await app.screenshot("video-phone-transform");

  await watchPercent();
  await app.click("testid", "start-compression");
  await app.find("text", "Compression Successful!", { timeout: minutes(4) });
  assert.equal(await app.exec(() => window.__percentMax), 100, "the progress reached 100 %");
  assert.match(app.log, new RegExp(`Final vf filter transpose=2,crop=${Math.round(w)}:${Math.round(h)}:0:0,scale=${tw}:${th},`));
  const target = path.join(app.files, "phone-saved.mp4");
  app.answerDialog(target);
  await app.click("testid", "save-video");
  await waitFor("the saved state", async () => /Saved/.test(await app.text("testid", "save-video")));
  const out = probeShape(target);
  // Upright at the typed size (raised to even sides), no rotation left for a player to apply,
  // and no stretching sample aspect (the phone's clip names none).
  assert.deepEqual([out.width, out.height, out.rotation], [tw + (tw % 2), th + (th % 2), 0]);
  assert.ok(["1:1", "N/A"].includes(out.sar), `sample aspect ${out.sar}`);

  // Half a second long: it still has a picture, and the editor works on it.
  await app.find("button", "Show in File Explorer");
  // The result view fades in (its players a little later): the button takes clicks once it is
  // shown.
  await waitFor("the new-video button to take a click", async () => {
    const again = await app.find("button", "Select New Video");
    await app.exec((e) => e.scrollIntoView({ block: "center" }), again);
    try {
      await app.click(again);
      return true;
    } catch (e) {
      if (/not interactable/.test(String(e.message))) return false;
      throw e;
    }
  }, { timeout: 30000 });
  app.answerDialog(path.join(source, "short.mp4"));
  await app.click("testid", "video-picker");
  await app.find("testid", "video-config", { timeout: 60000 });
  await app.click("testid", "switch-transform");
  assert.deepEqual(await editorPicture(), { width: 1280, height: 720 });
  await app.click("button", "Rotate Left");
  await app.click("testid", "switch-dimensions");
  await app.click("button", "Expand");
  await waitFor("the turned crop", async () => {
    const [w, h] = await size();
    return h > w && w > 0;
  }, { timeout: 30000 });
  await app.click("testid", "switch-dimensions");
  await app.screenshot("video-short-transform");
  await app.click("testid", "start-compression");
  await app.find("text", "Compression Successful!", { timeout: minutes(4) });
  const short = path.join(app.files, "short-saved.mp4");
  app.answerDialog(short);
  await app.click("testid", "save-video");
  await waitFor("the saved state", async () => /Saved/.test(await app.text("testid", "save-video")));
  const shortOut = probeShape(short);
  assert.ok(shortOut.height > shortOut.width, `the short clip's output is turned: ${shortOut.width} × ${shortOut.height}`);
});

journey("image: every output type once, compressed and saved", 8, async () => {
  const source = folderWith("in", { "photo.png": png });
  const saved = path.join(app.files, "saved");
  mkdirSync(saved);
  await app.ready();
  await app.open("Compress Image");
  app.answerDialog(path.join(source, "photo.png"));
  await app.click("testid", "image-picker");
  await waitFor("the chosen image", async () => /photo\.png/.test(await app.text("testid", "image-name")));
  assert.equal(await app.exec(() => document.querySelector('[data-testid="format-png"]').getAttribute("aria-pressed")), "true");

  // Each type's first bytes, as the files on disk must start.
  const types = [
    ["webp", ".webp", (b) => b.subarray(0, 4).toString() === "RIFF" && b.subarray(8, 12).toString() === "WEBP"],
    ["jpg", ".jpeg", (b) => b[0] === 0xff && b[1] === 0xd8],
    ["png", ".png", (b) => b.subarray(1, 4).toString() === "PNG"],
    ["png-lossless", ".png", (b) => b.subarray(1, 4).toString() === "PNG"],
    ["gif", ".gif", (b) => b.subarray(0, 3).toString() === "GIF"],
    ["tiff", ".tiff", (b) => ["II*\0", "MM\0*"].includes(b.subarray(0, 4).toString("latin1"))],
  ];
  for (const [key, ext, looksRight] of types) {
    await app.click("testid", `format-${key}`);
    const before = new Set(readdirSync(saved));
    await app.click("testid", "compress-image");
    await waitFor(`the ${key} result`, async () => /^Save Compressed Image$/.test(await app.text("testid", "save-image")), { timeout: minutes(2) });
    app.answerDialog(saved);
    await app.click("testid", "save-image");
    await waitFor(`the ${key} file saved`, async () => /^Saved$/.test(await app.text("testid", "save-image")));
    const added = readdirSync(saved).filter((f) => !before.has(f));
    assert.equal(added.length, 1, `${key}: one new file, got ${added}`);
    assert.ok(added[0].startsWith("img_") && added[0].endsWith(ext), `${key}: ${added[0]}`);
    const file = path.join(saved, added[0]);
    assert.ok(looksRight(head(file)), `${key}: ${added[0]} is not a ${ext} file`);
    assert.ok(statSync(file).size > 0);
    const folderDialog = app.dialogsAsked().at(-1);
    assert.equal(folderDialog.options.directory, true);
  }
  await app.screenshot("image-saved");
  assert.ok(existsSync(path.join(source, "photo.png")), "the source stays");

  // A TIFF, which the web view cannot show by itself: its thumbnail and preview still appear.
  copyFileSync(tiff, path.join(source, "scan.tiff"));
  app.answerDialog(path.join(source, "scan.tiff"));
  await app.click("button", "Change");
  await waitFor("the TIFF chosen", async () => /scan\.tiff/.test(await app.text("testid", "image-name")));
  const shown = await waitFor("the TIFF's pictures", async () => {
    const sizes = await app.exec(() => [...document.querySelectorAll(`img[src^="http://127.0.0.1"]`)].map((i) => (i.complete ? i.naturalWidth : -1)));
    return sizes.length >= 2 && sizes.every((w) => w > 0) ? sizes : null;
  }, { timeout: 60000 });
  assert.deepEqual(shown.slice(0, 2), [1165, 1165]);
  await app.screenshot("image-tiff");
});

journey("batch: a folder of images and one of videos, one file damaged in each", 10, async () => {
  const images = folderWith("images", { "a.png": png, "b.jpg": jpeg, "damaged.jpg": damagedJpeg });
  writeFileSync(path.join(images, "notes.txt"), "not an image");
  const videos = folderWith("videos", { "bear.webm": smallClip, "damaged.mp4": damagedVideo });
  await app.ready();

  // Each row as [the file it names, its status].
  const names = ["a.png", "b.jpg", "damaged.jpg", "bear.webm", "damaged.mp4"];
  const rows = async () =>
    (await app.exec(() => [...document.querySelectorAll('[data-testid="batch-row"]')].map((r) => [r.textContent, r.dataset.status]))).map(
      ([text, status]) => [names.find((n) => text.includes(n)), status],
    );

  await app.open("Batch Images");
  app.answerDialog(images);
  await app.click("testid", "select-folder");
  await app.find("text", "Found 3 image(s)");
  await waitFor("three pending rows, in the folder's order", async () => (await rows()).length === 3);
  assert.deepEqual((await rows()).map((r) => r[1]), ["pending", "pending", "pending"]);
  assert.deepEqual((await rows()).map((r) => r[0]).sort(), ["a.png", "b.jpg", "damaged.jpg"]);
  await app.click("testid", "start-batch");
  await waitFor("the image batch to end", async () => (await rows()).every((r) => r[1] !== "pending" && r[1] !== "processing"), { timeout: minutes(3) });
  const imageRows = Object.fromEntries(await rows());
  await app.screenshot("batch-images");
  const imageOut = path.join(images, "Kestrelshrink Output");
  const imageFiles = readdirSync(imageOut).sort();
  // The damaged JPEG may decode with warnings; what it gives must be a whole file or an error row.
  assert.equal(imageRows["a.png"], "completed");
  assert.equal(imageRows["b.jpg"], "completed");
  assert.ok(["completed", "error"].includes(imageRows["damaged.jpg"]), `damaged.jpg: ${imageRows["damaged.jpg"]}`);
  const expectedImages = ["a.webp", "b.webp", ...(imageRows["damaged.jpg"] === "completed" ? ["damaged.webp"] : [])].sort();
  assert.deepEqual(imageFiles, expectedImages);
  for (const f of imageFiles) assert.equal(head(path.join(imageOut, f)).subarray(8, 12).toString(), "WEBP", f);

  await app.open("Batch Videos");
  app.answerDialog(videos);
  await app.click("testid", "select-folder");
  await app.find("text", "Found 2 video(s)");
  await waitFor("two pending rows", async () => (await rows()).length === 2);
  await app.click("testid", "start-batch");
  await app.find("text", "Batch compression completed! 1/2 videos processed.", { timeout: minutes(5) });
  const videoRows = Object.fromEntries(await rows());
  assert.deepEqual(videoRows, { "bear.webm": "completed", "damaged.mp4": "error" });
  await app.screenshot("batch-videos");
  const videoOut = path.join(videos, "Kestrelshrink Output");
  assert.deepEqual(readdirSync(videoOut), ["bear.mp4"]);
  const out = probeVideo(path.join(videoOut, "bear.mp4"));
  assert.deepEqual([out.width, out.height], [162, 122]);
});

journey("settings: clearing the cache removes the asset files", 4, async () => {
  const source = folderWith("in", { "skyline.mp4": clip });
  await app.ready();
  // A picked video leaves its thumbnail in the asset folder.
  await app.open("Compress Video");
  app.answerDialog(path.join(source, "skyline.mp4"));
  await app.click("testid", "video-picker");
  await app.find("testid", "video-config", { timeout: 60000 });
  const assets = () => readdirSync(app.assetsDir);
  assert.ok(assets().length > 0, "the thumbnail is in the asset folder");

  await app.open("Settings");
  const button = await app.find("testid", "clear-cache");
  await app.click(button);
  await waitFor("the confirm step", async () => /Confirm/.test(await app.text(button)));
  assert.ok(assets().length > 0, "one press alone removes nothing");
  await app.click(button);
  await app.find("text", "All caches were cleared.");
  assert.deepEqual(assets(), []);
  assert.ok(existsSync(path.join(source, "skyline.mp4")), "the user's own file stays");
});

// Many calls at once, while the program shares a few cores with busy loops: every call is
// answered, and the program outlives each burst by more than the ten quiet seconds after which
// the web view drops the script context its messages arrive in.
const burstCores = allowedCores().slice(-3).join(",");
journey("burst: 272 calls at once on three shared cores, three times", 8, async () => {
  const dir = folderWith("in", {
    "a.jpg": jpeg,
    "b.png": png,
    "c.jpg": path.join(corpus, "jpeg", "grayscale_concert_400x267.jpg"),
    "d.gif": path.join(corpus, "gif", "animated_newtons-cradle_200x150.gif"),
    "v.webm": smallClip,
    "w.webm": path.join(corpus, "video", "bbb_vp9_noaudio_320x180_10s.webm"),
  });
  const images = ["a.jpg", "b.png", "c.jpg", "d.gif"].map((f) => path.join(dir, f));
  const videos = ["v.webm", "w.webm"].map((f) => path.join(dir, f));
  await app.ready();
  const endLoops = busyLoops(burstCores, 3);
  try {
    // The page hears the progress of the jobs, as the video pages do.
    await app.execAsync(async () => {
      const k = window.__KESTREL__;
      window.__progress = 0;
      const handler = k.transformCallback(() => window.__progress++);
      await k.invoke("plugin:event|listen", { event: "VideoCompressionProgress", target: { kind: "Any" }, handler });
    });
    for (let round = 1; round <= 3; round++) {
      await app.exec((images, videos, round) => {
        const k = window.__KESTREL__;
        const calls = [];
        const types = ["webp", "jpg", "png", "gif"];
        for (let i = 0; i < 64; i++) calls.push(["image", k.invoke("compress_image", { imagePath: images[i % 4], convertToExtension: types[i % 4], quality: 40 + (i % 60) })]);
        for (let i = 0; i < 8; i++) {
          calls.push(["video", k.invoke("compress_video", { videoPath: videos[i % 2], convertToExtension: "mp4", shouldMuteVideo: false, quality: 101, videoId: `burst-${round}-${i}` })]);
        }
        const quick = [
          (f) => ["get_file_metadata", { filePath: f }],
          (f) => ["get_image_dimension", { imagePath: f }],
          () => ["plugin:app|version", {}],
          (f) => ["plugin:path|basename", { path: f }],
        ];
        for (let i = 0; i < 200; i++) calls.push(["quick", k.invoke(...quick[i % 4](images[i % 4]))]);
        window.__burst = null;
        Promise.allSettled(calls.map((c) => c[1])).then((settled) => {
          const count = {};
          settled.forEach((s, i) => {
            const key = `${calls[i][0]} ${s.status}`;
            count[key] = (count[key] ?? 0) + 1;
          });
          window.__burst = { count, errors: [...new Set(settled.filter((s) => s.status === "rejected").map((s) => String(s.reason)))] };
        });
      }, images, videos, round);
      const burst = await waitFor(`the replies of burst ${round}`, () => app.exec(() => window.__burst), { timeout: minutes(4), interval: 500 });
      assert.deepEqual(burst, { count: { "image fulfilled": 64, "video fulfilled": 8, "quick fulfilled": 200 }, errors: [] }, `burst ${round}`);
      // Quiet, as a user who looks at the results: the program must still be there afterwards.
      const quietSince = Date.now();
      while (Date.now() - quietSince < 15000) {
        assert.ok(app.running(), `the program ended ${((Date.now() - quietSince) / 1000).toFixed(1)} s after the replies of burst ${round}`);
        await new Promise((r) => setTimeout(r, 250));
      }
    }
    assert.ok((await app.exec(() => window.__progress)) > 0, "the page heard the jobs' progress");
  } finally {
    endLoops();
  }
}, { cpus: burstCores });
