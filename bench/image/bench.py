#!/usr/bin/env python3
"""Image benchmark: our compression library against the peers installed here, side by side.

For every corpus image and target type: output bytes, SSIM against the source (FFmpeg's ssim
filter, both sides decoded to RGB by ImageMagick and flattened onto white) and time.
(a) every tool at the same nominal quality; (b) each tool's quality bisected until it reaches
our SSIM, then bytes compared. Writes the report to bench/results/image.md.
"""
import concurrent.futures
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
CORPUS = (ROOT / ".." / "shared" / "corpus").resolve()
OURS = BUILD / "bin" / "ks_imgcomp"
CJPEG = BUILD / "third_party" / "mozjpeg" / "bin" / "cjpeg"
SHARP = ROOT / "bench" / "image" / "sharp.mjs"
RESULTS = ROOT / "bench" / "results" / "image.md"
QUALITY = 75
TARGETS = ["jpeg", "png", "gif", "webp", "tiff"]
# KS_BENCH_TARGETS="png,gif" narrows a run to some targets (KS_BENCH_ONLY to some images); with
# KS_BENCH_KEEP=REPORT the rows of the images and targets not run, and the matched rows of targets
# that were not matched again, are taken from that earlier report, so the summary tables stay whole.
RUN_TARGETS = [t for t in os.environ.get("KS_BENCH_TARGETS", ",".join(TARGETS)).split(",") if t in TARGETS]
EXT = {"jpeg": "jpg", "png": "png", "gif": "gif", "webp": "webp", "tiff": "tiff"}
# Images above this size are left out of the run (two 24 MP files: minutes per tool).
MAX_PIXELS = 13_000_000
# Matched-quality bisection is costly; it runs on images up to this size.
MATCH_MAX_PIXELS = 1_100_000
MATCH_TARGETS = ["jpeg", "webp", "png", "gif"]
JOBS = max(1, min(4, os.cpu_count() or 1))
# KS_BENCH_OLD=OLD_BUILD_DIR: that build's ks_imgcomp runs beside ours on every image and target
# (next to ours, so both meet the same load; which of the two goes first alternates, so neither
# always meets the cold first run), for a comparison of the two builds; it is no peer in the
# other tables.
OLD_BUILD = os.environ.get("KS_BENCH_OLD")
OLD = Path(OLD_BUILD).resolve() / "bin" / "ks_imgcomp" if OLD_BUILD else None


def sh(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def corpus_images():
    out = []
    for line in (CORPUS / "MANIFEST.tsv").read_text().splitlines()[1:]:
        cols = line.split("\t")
        path, kind, details = cols[0], cols[3], cols[4]
        if kind in ("jpeg", "png", "gif", "webp", "tiff"):
            m = re.search(r"(\d+)x(\d+)", details)
            pixels = int(m.group(1)) * int(m.group(2)) if m else 0
            if pixels <= MAX_PIXELS:
                out.append((path, kind, pixels))
    return out


def source_type(kind):
    return kind


class Work:
    """Scratch files for one source image."""

    def __init__(self, rel, tmp):
        self.rel = rel
        self.src = str(CORPUS / rel)
        self.dir = Path(tmp) / re.sub(r"[^A-Za-z0-9]", "_", rel)
        self.dir.mkdir(parents=True, exist_ok=True)
        self._png = None
        self._ppm = None
        self._gif = None

    def ref_png(self):
        if not self._png:
            self._png = str(self.dir / "ref.png")
            if not os.path.exists(self._png):
                sh(["convert", self.src + "[0]", "-auto-orient", "-colorspace", "sRGB", self._png])
        return self._png

    def flat_ppm(self):
        if not self._ppm:
            self._ppm = str(self.dir / "ref.ppm")
            if not os.path.exists(self._ppm):
                sh(["convert", self.ref_png(), "-background", "white", "-alpha", "remove", self._ppm])
        return self._ppm

    def gif_input(self):
        if self.src.endswith(".gif"):
            return self.src
        if not self._gif:
            self._gif = str(self.dir / "in.gif")
            if not os.path.exists(self._gif):
                sh(["convert", self.src, "-auto-orient", self._gif])
        return self._gif

    def prepare(self):
        """Creates every shared input up front, so parallel workers only read them."""
        self.ref_png()
        self.flat_ppm()
        self.gif_input()
        ref = self.dir / "ref-flat.png"
        if not ref.exists():
            sh(["convert", self.ref_png(), "-background", "white", "-alpha", "remove", str(ref)])


def timed(args):
    start = time.perf_counter()
    r = sh(args)
    wall = (time.perf_counter() - start) * 1000
    m = re.search(r"([0-9.]+) ms", r.stdout)
    # Tools that report their own time (ours, sharp) exclude process and module start-up.
    return r.returncode == 0, float(m.group(1)) if m else wall, r.stderr.strip()


def encode(tool, work, target, q, out):
    """Runs one tool; returns (ok, ms) or None when the tool does not do this target."""
    kind = work.rel.split("/")[0]
    if tool in ("ours", "old"):
        args = [str(OURS if tool == "ours" else OLD), work.src, out, str(q)]
        if target != kind:
            args.append(target)
        return timed(args)[:2]
    if tool == "cjpeg" and target == "jpeg":
        return timed([str(CJPEG), "-quality", str(q), "-outfile", out, work.flat_ppm()])[:2]
    if tool == "cwebp" and target == "webp" and kind not in ("gif",) and "animated" not in work.rel:
        return timed(["cwebp", "-quiet", "-q", str(q), work.ref_png(), "-o", out])[:2]
    if tool == "pngquant" and target == "png":
        return timed(["pngquant", "--force", "--quality", f"0-{q}", "--output", out, "--", work.ref_png()])[:2]
    if tool == "gifsicle" and target == "gif":
        # --lossy grows with loss; map quality onto 0..200 the way the nominal scale goes.
        lossy = max(0, min(200, round((100 - q) * 2)))
        return timed(["gifsicle", "-O3", f"--lossy={lossy}", "--colors", "256", work.gif_input(), "-o", out])[:2]
    if tool == "magick":
        args = ["convert", work.src, "-auto-orient"]
        if target == "jpeg":
            args += ["-background", "white", "-flatten", "-quality", str(q)]
        elif target in ("webp",):
            args += ["-quality", str(q)]
        elif target == "tiff":
            args += ["-compress", "zip"]
        return timed(args + [out])[:2]
    if tool == "sharp":
        return timed(["node", str(SHARP), work.src, out, target, str(q)])[:2]
    return None


TOOLS = {
    "jpeg": ["ours", "cjpeg", "magick", "sharp"],
    "png": ["ours", "pngquant", "magick", "sharp"],
    "gif": ["ours", "gifsicle", "magick", "sharp"],
    "webp": ["ours", "cwebp", "magick", "sharp"],
    "tiff": ["ours", "magick", "sharp"],
}
# Tools whose quality knob we bisect for (b).
KNOB = {"jpeg": ["ours", "cjpeg", "magick", "sharp"], "webp": ["ours", "cwebp", "magick", "sharp"],
        "png": ["ours", "pngquant", "sharp"], "gif": ["ours", "gifsicle"]}


def ssim(work, out):
    png = out + ".cmp.png"
    sh(["convert", out + "[0]", "-auto-orient", "-colorspace", "sRGB", "-background", "white", "-alpha", "remove", png])
    ref = work.dir / "ref-flat.png"
    if not ref.exists():
        sh(["convert", work.ref_png(), "-background", "white", "-alpha", "remove", str(ref)])
    r = sh(["ffmpeg", "-hide_banner", "-i", png, "-i", str(ref), "-lavfi",
            "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]ssim", "-f", "null", "-"])
    m = re.search(r"All:([0-9.]+)", r.stderr)
    try:
        os.remove(png)
    except OSError:
        pass
    return float(m.group(1)) if m else None


def nominal(work, target):
    rows = []
    pair = ["ours", "old"] if OLD else ["ours"]
    if OLD and zlib.crc32(f"{work.rel} {target}".encode()) % 2:
        pair.reverse()
    tools = pair + TOOLS[target][1:]
    for tool in tools:
        out = str(work.dir / f"{tool}.{EXT[target]}")
        got = encode(tool, work, target, QUALITY, out)
        if got is None:
            continue
        ok, ms = got
        if not ok or not os.path.exists(out):
            rows.append((tool, None, None, None))
            continue
        rows.append((tool, os.path.getsize(out), ssim(work, out), ms))
    return rows


def at_quality(args):
    tool, rel, tmp, target, q = args
    work = Work(rel, tmp)
    out = str(work.dir / f"m-{tool}-{q}.{EXT[target]}")
    got = encode(tool, work, target, q, out)
    if not got or not got[0] or not os.path.exists(out):
        return None
    result = (os.path.getsize(out), ssim(work, out))
    os.remove(out)
    return result


def bisect(args):
    """Smallest bytes at which a tool reaches `goal` SSIM (bisection on its quality)."""
    tool, rel, tmp, target, goal = args
    lo, hi, best = 1, 100, None
    for _ in range(7):
        if lo > hi:
            break
        mid = (lo + hi) // 2
        r = at_quality((tool, rel, tmp, target, mid))
        if r is None or r[1] is None:
            break
        if r[1] >= goal:
            best = r
            hi = mid - 1
        else:
            lo = mid + 1
    if best is None:  # not even at the top: report the top
        r = at_quality((tool, rel, tmp, target, 100))
        best = r if r and r[1] is not None else None
    return best


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt_ratio(v):
    return "–" if v is None else f"{v:.2f}"


def main():
    for tool in (OURS, CJPEG) + ((OLD,) if OLD else ()):
        if not tool.exists():
            sys.exit(f"missing {tool}: build the release tree first")
    if not (ROOT / "bench" / "image" / "node_modules" / "sharp").exists():
        sh(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=ROOT / "bench" / "image")
    images = corpus_images()
    only = os.environ.get("KS_BENCH_ONLY")  # a substring of the paths to run, for trials
    if only:
        images = [i for i in images if only in i[0]]
    tmp = tempfile.mkdtemp(prefix="ks-image-bench-")
    try:
        run_all(images, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run_all(images, tmp):
    nominal_rows = []  # (image, target, tool, bytes, ssim, ms)
    matched_rows = []  # (image, target, tool, our_bytes, our_ssim, peer_bytes, peer_ssim)
    started = time.time()
    # (a) one tool at a time, so the times are not disturbed.
    pending = []
    for rel, kind, pixels in images:
        work = Work(rel, tmp)
        work.prepare()
        for target in RUN_TARGETS:
            rows = nominal(work, target)
            for tool, size, s, ms in rows:
                nominal_rows.append((rel, target, tool, size, s, ms))
            ours = next((r for r in rows if r[0] == "ours"), None)
            if target in MATCH_TARGETS and pixels <= MATCH_MAX_PIXELS and ours and ours[1] and ours[2]:
                for tool in KNOB[target]:
                    if tool != "ours":
                        pending.append((rel, target, tool, ours[1], ours[2]))
        print(f"{rel}: nominal done ({time.time() - started:.0f} s)", flush=True)
    kept_nominal, kept_matched = [], []
    if os.environ.get("KS_BENCH_KEEP"):
        kept_nominal, kept_matched, _ = read_report(os.environ["KS_BENCH_KEEP"])
        ran = {rel for rel, _, _ in images}
        kept_nominal = [r for r in kept_nominal if r[1] not in RUN_TARGETS or r[0] not in ran]
    # The nominal table alone first, so an interrupted run still leaves a report.
    if os.environ.get("KS_BENCH_NO_MATCH"):
        write_report(kept_nominal + nominal_rows, kept_matched, time.time() - started)
        return
    write_report(kept_nominal + nominal_rows, matched_rows, time.time() - started)
    # (b) only bytes and SSIM count: in parallel.
    with concurrent.futures.ProcessPoolExecutor(JOBS) as pool:
        futures = [pool.submit(bisect, (tool, rel, tmp, target, our_ssim)) for rel, target, tool, _, our_ssim in pending]
        for (rel, target, tool, our_bytes, our_ssim), fut in zip(pending, futures):
            best = fut.result()
            matched_rows.append((rel, target, tool, our_bytes, our_ssim,
                                 best[0] if best else None, best[1] if best else None))
    print(f"matched done ({time.time() - started:.0f} s)", flush=True)
    kept_matched = [r for r in kept_matched if r[1] not in RUN_TARGETS]
    write_report(kept_nominal + nominal_rows, kept_matched + matched_rows, time.time() - started)


def write_report(nominal_rows, matched_rows, seconds):
    lines = ["# Image benchmark", "",
             f"Our library (`ks_imgcomp`, release build) against the peers installed here, in one run of "
             f"`bench/image/run.sh` ({seconds / 60:.0f} min, {JOBS} workers for the bisection), on the corpus "
             f"images up to {MAX_PIXELS / 1e6:.0f} MP (the two 24 MP files are left out for time). "
             "SSIM is FFmpeg's ssim filter (All) between the output and the source, both decoded by ImageMagick "
             "to sRGB, flattened onto white, first frame only. Times: ours and sharp report the encode "
             "itself (decode of the source included, process and module start-up excluded); the other tools "
             "are timed as whole processes, and cjpeg, cwebp and pngquant read a PNG/PPM that ImageMagick "
             "decoded beforehand (their decode time is not counted), gifsicle a GIF that ImageMagick made "
             "beforehand from any other source (its decode and quantisation are not counted).", "",
             "Peers: mozjpeg's cjpeg (built from the same source as our JPEG encoder), cwebp, pngquant, gifsicle "
             "with --lossy, ImageMagick 6 (`convert`), and sharp with its prebuilt libvips.", ""]

    def tool_ratios(rows, target, key):
        by_image = {}
        for rel, t, tool, size, s, ms in rows:
            if t == target:
                by_image.setdefault(rel, {})[tool] = {"bytes": size, "ssim": s, "ms": ms}
        peers = [tool for tool in TOOLS[target] if tool != "ours"]
        out = {}
        for peer in peers:
            ratios = []
            for rel, tools in by_image.items():
                o, p = tools.get("ours"), tools.get(peer)
                if o and p and o[key] and p[key]:
                    ratios.append(o[key] / p[key])
            out[peer] = (med(ratios), len(ratios))
        return out

    lines += ["## (a) Same nominal quality (75)", "",
              "Median over the corpus of ours / peer (below 1: ours is smaller or faster; SSIM above 1: ours is closer to the source).", "",
              "| target | peer | bytes | SSIM | time | images |", "|---|---|---|---|---|---|"]
    for target in TARGETS:
        b = tool_ratios(nominal_rows, target, "bytes")
        s = tool_ratios(nominal_rows, target, "ssim")
        t = tool_ratios(nominal_rows, target, "ms")
        for peer in b:
            lines.append(f"| {target} | {peer} | {fmt_ratio(b[peer][0])} | {fmt_ratio(s[peer][0])} | "
                         f"{fmt_ratio(t[peer][0])} | {b[peer][1]} |")
    lines += ["", "## (b) Matched quality", "",
              f"Each peer's quality bisected (7 steps) to the lowest setting whose SSIM reaches ours; images up to "
              f"{MATCH_MAX_PIXELS / 1e6:.0f} MP. Median of our bytes / peer bytes (below 1: ours is smaller at the "
              "same SSIM). `peer short` counts images where the peer never reached our SSIM (its best is used).", "",
              "| target | peer | bytes ours/peer | images | peer short |", "|---|---|---|---|---|"]
    for target in MATCH_TARGETS:
        for peer in KNOB[target]:
            if peer == "ours":
                continue
            rows = [r for r in matched_rows if r[1] == target and r[2] == peer and r[5]]
            ratios = [r[3] / r[5] for r in rows]
            short = sum(1 for r in rows if r[6] is not None and r[6] < r[4])
            lines.append(f"| {target} | {peer} | {fmt_ratio(med(ratios))} | {len(ratios)} | {short} |")
    lines += ["", "## Targets", "",
              "Goal: at matched SSIM no more bytes than the best peer for each format, and time at most 1.5 x the "
              "fastest. Per image: our bytes over the smallest matched peer, our time over the fastest peer at "
              "nominal quality (gifsicle's time only for GIF sources, the only ones it converts itself); medians:", "",
              "| target | bytes ours / best peer (matched) | met | time ours / fastest peer | met |", "|---|---|---|---|---|"]
    for target in TARGETS:
        per_image = {}
        for rel, t, tool, ob, os_, pb, ps in matched_rows:
            if t == target and pb:
                per_image.setdefault(rel, [ob, []])[1].append(pb)
        bytes_ratio = med([ob / min(pbs) for ob, pbs in per_image.values() if pbs])
        times = {}
        for rel, t, tool, size, s, ms in nominal_rows:
            if t == target and ms is not None and size:
                times.setdefault(rel, {})[tool] = ms
        # gifsicle converts nothing: from any other source it reads a GIF ImageMagick made (and
        # quantised) beforehand, so its time counts only for GIF sources.
        for rel, v in times.items():
            if not rel.endswith(".gif"):
                v.pop("gifsicle", None)
        time_ratio = med([v["ours"] / min(x for k, x in v.items() if k not in ("ours", "old"))
                          for v in times.values() if "ours" in v and len(set(v) - {"ours", "old"}) > 0])
        lines.append(f"| {target} | {fmt_ratio(bytes_ratio)} | "
                     f"{'–' if bytes_ratio is None else ('yes' if bytes_ratio <= 1.0 else 'no')} | "
                     f"{fmt_ratio(time_ratio)} | {'–' if time_ratio is None else ('yes' if time_ratio <= 1.5 else 'no')} |")
    old_rows = [r for r in nominal_rows if r[2] == "old"]
    if old_rows:
        lines += ["", "## This build against the old build", "",
                  "The old build's `ks_imgcomp` (`KS_BENCH_OLD`) ran next to ours on each image and target, first "
                  "on about half of them, "
                  "at the same nominal quality. Median of ours / old; `bytes up` and `slower` count the images "
                  "whose bytes grew, or whose time grew by more than a tenth.", "",
                  "| target | bytes | SSIM | time | images | bytes up | slower |", "|---|---|---|---|---|---|---|"]
        for target in TARGETS:
            pairs = []
            for rel, t, tool, size, s, ms in nominal_rows:
                if t != target or tool != "ours" or not size:
                    continue
                o = next((r for r in old_rows if r[0] == rel and r[1] == target and r[3]), None)
                if o:
                    pairs.append(((size, s, ms), (o[3], o[4], o[5])))
            if not pairs:
                continue
            ratio = lambda i: med([a[i] / b[i] for a, b in pairs if a[i] and b[i]])
            up = sum(1 for a, b in pairs if a[0] > b[0])
            slower = sum(1 for a, b in pairs if a[2] and b[2] and a[2] > 1.1 * b[2])
            lines.append(f"| {target} | {fmt_ratio(ratio(0))} | {fmt_ratio(ratio(1))} | {fmt_ratio(ratio(2))} | "
                         f"{len(pairs)} | {up} | {slower} |")
    lines += ["",
              "## Per image, nominal quality", "",
              "| image | target | tool | bytes | SSIM | ms |", "|---|---|---|---|---|---|"]
    for rel, target, tool, size, s, ms in nominal_rows:
        lines.append(f"| {rel} | {target} | {tool} | {size if size else 'failed'} | "
                     f"{'' if s is None else f'{s:.4f}'} | {'' if ms is None else f'{ms:.0f}'} |")
    lines += ["", "## Per image, matched quality", "",
              "| image | target | peer | our bytes | our SSIM | peer bytes | peer SSIM |", "|---|---|---|---|---|---|---|"]
    for rel, target, tool, ob, os_, pb, ps in matched_rows:
        lines.append(f"| {rel} | {target} | {tool} | {ob} | {os_:.4f} | {pb if pb else '–'} | "
                     f"{'' if ps is None else f'{ps:.4f}'} |")
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text("\n".join(lines) + "\n")
    print(f"wrote {RESULTS}")


def from_report(path):
    """Rebuilds the summary tables from the per-image rows of an earlier report."""
    nominal_rows, matched_rows, seconds = read_report(path)
    write_report(nominal_rows, matched_rows, seconds)


def read_report(path):
    """The per-image rows of an earlier report, and its running time."""
    nominal_rows, matched_rows, section, seconds = [], [], None, 0.0
    text = Path(path).read_text()
    m = re.search(r"\((\d+) min", text)
    if m:
        seconds = float(m.group(1)) * 60
    for line in text.splitlines():
        if line.startswith("## Per image, nominal"):
            section = "n"
        elif line.startswith("## Per image, matched"):
            section = "m"
        elif line.startswith("| ") and section and not line.startswith("| image") and not line.startswith("|---"):
            c = [x.strip() for x in line.strip("|").split("|")]
            num = lambda v, f=float: None if v in ("", "–", "failed") else f(v)
            if section == "n":
                nominal_rows.append((c[0], c[1], c[2], num(c[3], int), num(c[4]), num(c[5])))
            else:
                matched_rows.append((c[0], c[1], c[2], int(c[3]), float(c[4]), num(c[5], int), num(c[6])))
    return nominal_rows, matched_rows, seconds


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--from-report":
        from_report(sys.argv[2])
    else:
        main()
