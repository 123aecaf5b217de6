#!/usr/bin/env python3
"""Time and peak memory of our image tool against the single-purpose tool doing the same work.

One photo of the corpus is scaled to 0.25, 1, 4, 16 and 36 MP (ImageMagick, once per size); each
work is then run as interleaved pairs (ours, peer, ours, peer, ...) so that a change in the
machine's load touches both sides alike. Wall time and peak resident memory are those of the whole
processes (both ends of a pipeline added up). Also: whether both sides wrote the same bytes, and
the animated-GIF conversions that keep one frame. Writes bench/results/image-ratios.md.

Usage: ratios.py BUILD_DIR   (KS_RATIO_SIZES="0.25,1", KS_RATIO_PAIRS=N and KS_RATIO_WORKS="PNG" (rows
whose name holds it) narrow a trial run)
"""
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else "build/release").resolve()
CORPUS = (ROOT / ".." / "shared" / "corpus").resolve()
OURS = BUILD / "bin" / "ks_imgcomp"
MOZ = BUILD / "third_party" / "mozjpeg" / "bin"
RESULTS = ROOT / "bench" / "results" / "image-ratios.md"
PHOTO = CORPUS / "jpeg" / "progressive_24mp_6000x4000.jpg"
ANIMATION = CORPUS / "gif" / "animated-transparent_muybridge_472x298.gif"
SIZES = [float(s) for s in os.environ.get("KS_RATIO_SIZES", "0.25,1,4,16,36").split(",")]
PAIRS = int(os.environ.get("KS_RATIO_PAIRS", "0")) or None
WORKS = os.environ.get("KS_RATIO_WORKS", "")
Q = 75

# Ours / peer, wall time, as measured before the copies, the spinning quantiser threads and the
# discarded PNG trials were removed (same method, release build).
OLD = {
    "JPEG → JPEG": {0.25: 1.43, 1: 1.59, 4: 1.35, 16: 1.57, 36: 1.53},
    "JPEG → WebP": {0.25: 1.33, 1: 1.21, 4: 1.46, 16: 1.37, 36: 1.40},
    "PNG → PNG (q75)": {0.25: 1.18, 1: 1.35, 4: 1.49, 16: 1.54, 36: 1.77},
}


def run_measured(commands, stdout_file=None, env=None):
    """Runs one command, or a pipeline of two; returns (seconds, peak KiB summed, ok).

    GNU time reports each process's peak: a child of this script would count the script's own
    memory, copied at the fork, in its high-water mark."""
    start = time.perf_counter()
    procs, reports = [], []
    prev = None
    for i, args in enumerate(commands):
        last = i == len(commands) - 1
        report = tempfile.NamedTemporaryFile(prefix="ks-peak-", delete=False)
        report.close()
        reports.append(report.name)
        out = (open(stdout_file, "wb") if stdout_file else subprocess.DEVNULL) if last else subprocess.PIPE
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report.name] + args,
                             stdin=prev.stdout if prev else subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.DEVNULL, env=env)
        if prev:
            prev.stdout.close()
        procs.append(p)
        prev = p
    ok = all(p.wait() == 0 for p in procs)
    seconds = time.perf_counter() - start
    peak = 0
    for name in reports:
        try:
            peak += int(Path(name).read_text().split()[-1])
        except (ValueError, IndexError):
            ok = False
        os.remove(name)
    return seconds, peak, ok


def digest(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest() if os.path.exists(path) else None


def make_inputs(tmp):
    """The photo at each size, as a JPEG (quality 90) and an RGB PNG."""
    out = {}
    for mp in SIZES:
        w = round((mp * 1e6 * 3 / 2) ** 0.5)
        h = round(mp * 1e6 / w)
        jpg, png = f"{tmp}/photo-{mp}.jpg", f"{tmp}/photo-{mp}.png"
        subprocess.run(["convert", str(PHOTO), "-strip", "-resize", f"{w}x{h}!", "-quality", "90", jpg], check=True)
        subprocess.run(["convert", jpg, "-strip", "-define", "png:color-type=2", png], check=True)
        out[mp] = (jpg, png, w * h)
    return out


# pngquant runs the same quantiser on the same OpenMP runtime: it gets the same passive wait
# policy as ours, so that the comparison is of the work and not of the spinning threads.
PEER_ENV = {**os.environ, "OMP_WAIT_POLICY": "passive"}


def works(inputs, tmp):
    """(name, size, our command, peer command(s), our output, peer output, peer stdout file)."""
    rows = []
    for mp, (jpg, png, _) in inputs.items():
        o, p = f"{tmp}/ours", f"{tmp}/peer"
        rows.append(("JPEG → JPEG", mp, [[str(OURS), jpg, o + ".jpg", str(Q)]],
                     [[str(MOZ / "djpeg"), jpg], [str(MOZ / "cjpeg"), "-quality", str(Q)]], o + ".jpg", p + ".jpg",
                     p + ".jpg"))
        rows.append(("JPEG → WebP", mp, [[str(OURS), jpg, o + ".webp", str(Q), "webp"]],
                     [["cwebp", "-quiet", "-q", str(Q), jpg, "-o", p + ".webp"]], o + ".webp", p + ".webp", None))
        rows.append(("PNG → PNG (q75)", mp, [[str(OURS), png, o + ".png", str(Q)]],
                     [["pngquant", "--force", "--quality", f"0-{Q}", "--output", p + ".png", "--", png]], o + ".png",
                     p + ".png", None))
    return rows


def pairs_for(mp):
    return PAIRS or (7 if mp <= 1 else 5 if mp <= 4 else 3)


def measure(rows):
    results = []
    for name, mp, ours, peer, o_out, p_out, p_stdout in rows:
        ot, pt, om, pm = [], [], [], []
        ok = True
        for _ in range(pairs_for(mp)):
            s, k, good = run_measured(ours)
            ot.append(s), om.append(k)
            s2, k2, good2 = run_measured(peer, p_stdout, PEER_ENV)
            pt.append(s2), pm.append(k2)
            ok = ok and good and good2
        same = digest(o_out) == digest(p_out)
        results.append((name, mp, statistics.median(ot), statistics.median(pt), max(om), max(pm), same, ok,
                        os.path.getsize(o_out), os.path.getsize(p_out)))
        print(f"{name} {mp} MP: {statistics.median(ot):.3f} s / {statistics.median(pt):.3f} s", flush=True)
    return results


def animation_rows(tmp):
    out = []
    for target in ("jpeg", "png"):
        times, peaks = [], []
        for _ in range(5):
            s, k, ok = run_measured([[str(OURS), str(ANIMATION), f"{tmp}/anim.{target}", str(Q), target]])
            times.append(s), peaks.append(k)
        out.append((target, statistics.median(times), max(peaks)))
    return out


def write(results, anim, pixels):
    sizes = sorted({r[1] for r in results})
    load = os.getloadavg()[0]
    lines = ["# Image speed and memory against the single-purpose tools", "",
             f"`bench/image/ratios.py`, release build. The corpus photo `{PHOTO.name}` scaled to each size "
             f"(JPEG quality 90 and RGB PNG); quality {Q}. Interleaved pairs (7 up to 1 MP, 5 at 4 MP, 3 above), "
             "median wall time of the whole processes; peak memory is the largest resident size seen (a "
             "pipeline's two processes added up). Peers: mozjpeg's djpeg | cjpeg (built in the release tree), "
             "cwebp, pngquant (run with OMP_WAIT_POLICY=passive, as ours runs its quantiser). "
             f"Load average when the report was written: {load:.0f} on {os.cpu_count()} processors.", "",
             "## Time, ours / peer (before → now)", "",
             "| work | " + " | ".join(f"{s:g} MP" for s in sizes) + " |", "|---" * (len(sizes) + 1) + "|"]
    for name in dict.fromkeys(r[0] for r in results):
        cells = []
        for s in sizes:
            r = next((x for x in results if x[0] == name and x[1] == s), None)
            old = OLD.get(name, {}).get(s)
            now = f"{r[2] / r[3]:.2f}" if r else "–"
            cells.append(f"{old:.2f} → {now}" if old else now)
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["", "## Peak memory per megapixel (MiB), ours / peer", "",
              "| work | " + " | ".join(f"{s:g} MP" for s in sizes) + " |", "|---" * (len(sizes) + 1) + "|"]
    for name in dict.fromkeys(r[0] for r in results):
        cells = []
        for s in sizes:
            r = next((x for x in results if x[0] == name and x[1] == s), None)
            if not r:
                cells.append("–")
                continue
            mp = pixels[s] / 1e6
            cells.append(f"{r[4] / 1024 / mp:.1f} / {r[5] / 1024 / mp:.1f}")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["", "## Every measurement", "",
              "| work | MP | ours s | peer s | ours s/MP | ours MiB | peer MiB | ours bytes | peer bytes | same bytes |",
              "|---|---|---|---|---|---|---|---|---|---|"]
    for name, s, ot, pt, om, pm, same, ok, ob, pb in results:
        mp = pixels[s] / 1e6
        lines.append(f"| {name} | {s:g} | {ot:.3f} | {pt:.3f} | {ot / mp:.2f} | {om / 1024:.0f} | {pm / 1024:.0f} | "
                     f"{ob} | {pb} | {'yes' if same else 'no'}{'' if ok else ' (a run failed)'} |")
    lines += ["", f"## Animated GIF to one frame (`{ANIMATION.name}`, 380 frames)", "",
              "Median of 5 runs of ours, wall time. Before, every frame was decoded for these targets: "
              "the tool reported 3.89 s (JPEG) and 3.29 s (PNG) of work for them, at a peak of 228 MiB.", "",
              "| target | s | peak MiB |", "|---|---|---|"]
    for target, s, k in anim:
        lines.append(f"| {target} | {s:.3f} | {k / 1024:.0f} |")
    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text("\n".join(lines) + "\n")
    print(f"wrote {RESULTS}")


def main():
    for tool in (OURS, MOZ / "djpeg", MOZ / "cjpeg"):
        if not tool.exists():
            sys.exit(f"missing {tool}: build the release tree first")
    tmp = tempfile.mkdtemp(prefix="ks-image-ratios-")
    try:
        inputs = make_inputs(tmp)
        results = measure([r for r in works(inputs, tmp) if WORKS in r[0]])
        anim = animation_rows(tmp)
        write(results, anim, {mp: v[2] for mp, v in inputs.items()})
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
