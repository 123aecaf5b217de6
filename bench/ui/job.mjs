// The page while a video compresses, in the program's own window (virtual display, software
// rendering), driven as the real-window tests drive it. For each build, in rounds that take the
// builds in turn: the frames the page draws in 3 s (requestAnimationFrame callbacks) and the time
// from a real mouse click on the theme switch to the repainted window (bench/ui/watch.c, from
// outside), with the web process's CPU meanwhile, first on the settings of a selected 720p video,
// then while that video compresses; and what the user waits for: Start to the progress view shown in full, the job's end to the result
// shown in full, and the confirming Cancel press to the settings shown in full.
// Usage (bench/ui/run.sh calls it): node bench/ui/job.mjs WATCH OUT.md RUNS LABEL=PROGRAM...
// Measures; asserts nothing.
import { spawnSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { App, corpus, waitFor } from "../../tests/window/window.mjs";

const [watch, out, runsText, ...builds] = process.argv.slice(2);
const runs = Number(runsText) || 3;
const programs = builds.map((b) => {
  const at = b.indexOf("=");
  return { label: b.slice(0, at), program: b.slice(at + 1) };
});
// A 720p job long enough to be measured while it runs (cancelled), and a short 720p one that
// runs to its end.
const longClip = path.join(corpus, "video", "bbb_vp8-vorbis_1280x720_30s.webm");
const shortClip = path.join(corpus, "video", "cockatoo_h264-mp3_1280x720_20fps_14s.mp4");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU time in seconds of the program's web processes (the page's script, painting and compositing).
function webCpu(pid) {
  let total = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    for (const child of readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean)) {
      try {
        if (!readFileSync(`/proc/${child}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
        const f = readFileSync(`/proc/${child}/stat`, "utf8").split(") ")[1].split(" ");
        total += (Number(f[11]) + Number(f[12])) / 100;
      } catch {}
    }
  }
  return total;
}

/** Frames in 3 s, and the web process's CPU meanwhile in per cent of one core. */
async function frames(app) {
  const [c0, t0] = [webCpu(app.pid), Date.now()];
  const n = await app.execAsync(countFrames);
  return [n, Math.round(((webCpu(app.pid) - c0) * 100000) / (Date.now() - t0))];
}

const countFrames = () =>
  new Promise((resolve) => {
    let n = 0;
    const end = performance.now() + 3000;
    const tick = () => {
      n += 1;
      if (performance.now() < end) requestAnimationFrame(tick);
      else resolve(n);
    };
    requestAnimationFrame(tick);
  });

// In the page: times from a trigger (a click inside an element, or an element appearing) to the
// first frame in which `until` is shown in full (in the layout, every ancestor fully opaque).
// The frames are watched only after the trigger, so that the watch adds no frames of its own.
function arm(name, trigger, until) {
  const shown = (sel) => {
    let el = document.querySelector(sel);
    if (!el || el.getClientRects().length === 0) return false;
    for (; el; el = el.parentElement) if (parseFloat(getComputedStyle(el).opacity) < 0.99) return false;
    return true;
  };
  const marks = (window.__benchMarks ??= {});
  const mark = { from: null, to: null };
  marks[name] = mark;
  const follow = () => {
    const step = () => {
      if (shown(until)) mark.to = performance.now();
      else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  };
  if (trigger.click) {
    const onClick = (e) => {
      if (!e.target.closest(trigger.click)) return;
      document.removeEventListener("click", onClick, true);
      mark.from = performance.now();
      follow();
    };
    document.addEventListener("click", onClick, true);
  } else {
    const seen = new MutationObserver(() => {
      if (!document.querySelector(trigger.appears)) return;
      seen.disconnect();
      mark.from = performance.now();
      follow();
    });
    seen.observe(document.body, { subtree: true, childList: true });
  }
}

async function waited(app, name) {
  const mark = await waitFor(`the page's ${name}`, () =>
    app.exec((n) => {
      const m = window.__benchMarks?.[n];
      return m && m.to !== null ? m : null;
    }, name),
  { timeout: 300000, interval: 100 });
  return (mark.to - mark.from) / 1000;
}

/** A real click on the theme switch; seconds to the repainted window. */
async function themeClick(app) {
  const [x, y, pageHeight] = await app.exec(() => {
    const r = document.querySelector('[data-testid="theme-switch"]').getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), window.innerHeight];
  });
  const r = spawnSync(watch, ["click", "Kestrelshrink", String(x), String(y), String(pageHeight), "10"], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`watch click: ${r.stdout}${r.stderr}`);
  await sleep(1000);
  return Number(r.stdout.trim());
}

/** Four clicks: to dark, back to light, and again. */
async function clicks(app) {
  const out = [];
  for (let i = 0; i < 4; i++) out.push(await themeClick(app));
  return out;
}

async function pick(app, file) {
  app.answerDialog(file);
  await app.click("testid", "video-picker");
  await app.find("testid", "video-config", { timeout: 120000 });
  await sleep(1500);
}

// Every run has a home of its own; the media framework's plugin registry, which a user's cache
// keeps after the first video, is shared and made by a warm-up run first.
const registry = path.join(mkdtempSync(path.join(tmpdir(), "kestrel-bench-")), "gst-registry.bin");

async function measure(label, program, round, { warmUp = false } = {}) {
  const app = new App(`bench-${round}`, { program, env: { LIBGL_ALWAYS_SOFTWARE: "1", GST_REGISTRY: registry } });
  const long = path.join(app.files, "long.webm");
  const short = path.join(app.files, "short.mp4");
  copyFileSync(longClip, long);
  copyFileSync(shortClip, short);
  try {
    await app.start();
    await app.ready();
    await app.open("Compress Video");
    if (warmUp) {
      await pick(app, short);
      await app.click("testid", "start-compression");
      await app.find("testid", "compression-result", { timeout: 300000 });
      await waitFor("the players' first frames", () =>
        app.exec(() => [...document.querySelectorAll("video")].every((v) => v.readyState >= 2)),
      { timeout: 120000 }).catch(() => undefined);
      return null;
    }
    await pick(app, long);
    // The first switch to the dark theme styles the page for it for the first time.
    await themeClick(app);
    await themeClick(app);
    const [idleFrames, idleCpu] = await frames(app);
    const idleClicks = await clicks(app);

    await app.exec(arm, "start", { click: '[data-testid="start-compression"]' }, '[data-testid="compression-progress"]');
    await app.click("testid", "start-compression");
    const startShown = await waited(app, "start");
    await waitFor("the transcoder to run", () => app.children().includes("kestrelshrink_f"), { timeout: 60000 });
    await sleep(1500);
    const [jobFrames, jobCpu] = await frames(app);
    const jobClicks = await clicks(app);
    const stillRunning = app.children().includes("kestrelshrink_f");

    const cancel = await app.find("testid", "cancel-compression");
    await app.click(cancel);
    await waitFor("the confirm step", async () => /Confirm Cancel/.test(await app.text(cancel)));
    await app.exec(arm, "cancel", { click: '[data-testid="cancel-compression"]' }, '[data-testid="info-size"]');
    await app.click(cancel);
    const cancelShown = await waited(app, "cancel");

    await app.click("button", "Select New Video");
    await pick(app, short);
    await app.exec(arm, "end", { appears: '[data-testid="save-video"]' }, '[data-testid="compression-result"]');
    await app.click("testid", "start-compression");
    const endShown = await waited(app, "end");
    return { label, idleFrames, idleCpu, idleClicks, jobFrames, jobCpu, jobClicks, stillRunning, startShown, cancelShown, endShown };
  } finally {
    await app.stop();
  }
}

await measure("warm-up", programs[0].program, "warm-up", { warmUp: true });
const rows = [];
for (let round = 0; round < runs; round++) {
  // The builds take turns, and each round starts with the other one.
  const order = round % 2 ? [...programs].reverse() : programs;
  for (const { label, program } of order) {
    const row = await measure(label, program, round);
    console.log(JSON.stringify(row));
    rows.push(row);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const range = (xs, digits) => {
  const lo = Math.min(...xs), hi = Math.max(...xs);
  return lo === hi ? lo.toFixed(digits) : `${lo.toFixed(digits)}–${hi.toFixed(digits)}`;
};
const lines = [
  `# The page during a video job (virtual display, software rendering, ${runs} runs each)`,
  "",
  "Each run: a 1280x720 WebM (30 s) selected on Compress Video, then compressed (to WebM) and",
  "cancelled; then a 1280x720 MP4 (14 s) compressed to its end. Frames are the page's",
  "requestAnimationFrame callbacks in 3 s; a click is a real mouse click on the theme switch,",
  "timed from outside to the repainted window (four clicks per state: to dark, back, and again;",
  "the ratio compares the medians).",
  "",
  "The web process's CPU (per cent of one core, over the same 3 s) is the page's own cost: its",
  "script, painting and compositing; the transcoder is not in it.",
  "",
  "| build | frames in 3 s, idle | frames in 3 s, during the job | kept | web process CPU, idle / during the job (%) | click → repaint, idle (s) | click → repaint, during the job (s) | ratio | Start → progress shown (s) | Cancel → settings shown (s) | end of the job → result shown (s) |",
  "|---|---|---|---|---|---|---|---|---|---|---|",
];
for (const r of rows) {
  const kept = `${Math.round((r.jobFrames * 100) / r.idleFrames)} %`;
  const ratio = (median(r.jobClicks) / median(r.idleClicks)).toFixed(2);
  lines.push(
    `| ${r.label} | ${r.idleFrames} | ${r.jobFrames}${r.stillRunning ? "" : " (job ended)"} | ${kept} | ${r.idleCpu} / ${r.jobCpu} | ${r.idleClicks.map((c) => c.toFixed(2)).join(", ")} | ${r.jobClicks.map((c) => c.toFixed(2)).join(", ")} | ${ratio} | ${r.startShown.toFixed(2)} | ${r.cancelShown.toFixed(2)} | ${r.endShown.toFixed(2)} |`,
  );
}
lines.push("", "Per build, over all runs:", "", "| build | frames kept during the job | web process CPU during the job (%) | click → repaint during the job / idle | Start → shown (s) | Cancel → shown (s) | end → result shown (s) |", "|---|---|---|---|---|---|---|");
for (const { label } of programs) {
  const mine = rows.filter((r) => r.label === label);
  lines.push(
    `| ${label} | ${range(mine.map((r) => (r.jobFrames * 100) / r.idleFrames), 0)} % | ${range(mine.map((r) => r.jobCpu), 0)} | ${range(mine.map((r) => median(r.jobClicks) / median(r.idleClicks)), 2)} | ${range(mine.map((r) => r.startShown), 2)} | ${range(mine.map((r) => r.cancelShown), 2)} | ${range(mine.map((r) => r.endShown), 2)} |`,
  );
}
writeFileSync(out, lines.join("\n") + "\n");
console.log(lines.join("\n"));
