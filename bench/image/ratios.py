#!/usr/bin/env python3
"""Time and peak memory of our image tool against the single-purpose tool doing the same work.

One photo of the corpus is scaled to 0.25, 1, 4, 16 and 36 MP (ImageMagick, once per size); each
work is then run as interleaved pairs (ours, peer, ours, peer, ...) so that a change in the
machine's load touches both sides alike. Wall time and peak resident memory are those of the whole
processes (both ends of a pipeline added up). Also: whether both sides wrote the same bytes, and
the animated-GIF conversions that keep one frame. Writes bench/results/image-ratios.md.

GIF → GIF is measured on the corpus GIFs themselves (a table of its own) against gifsicle run as
bench.py runs it. KS_RATIO_OLD=OLD_BUILD_DIR adds the old build's ks_imgcomp to the animated-GIF
rows, interleaved with ours, for a speed-up measured side by side.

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
GIFS = sorted((CORPUS / "gif").glob("*.gif"))
OLD_BUILD = os.environ.get("KS_RATIO_OLD")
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

# GIF → GIF, ours / gifsicle wall time and bytes, before the frames' own colours were kept (same
# method, release build, loaded machine).
GIF_OLD = {
    "animated-transparent_muybridge_472x298.gif": (1.31, 0.98),
    "animated-transparent_pigs-in-a-polka_314x273.gif": (1.97, 1.08),
    "animated_newtons-cradle_200x150.gif": (1.08, 1.43),
    "static-photo_harvesters_1165x859.gif": (1.71, 1.30),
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
    # A run at 1 MP or less takes a fifth of a second and this machine's speed swings by a third
    # from one run to the next, so the small sizes get many pairs.
    return PAIRS or (21 if mp <= 1 else 7 if mp <= 4 else 3)


def measure(rows):
    results = []
    for name, mp, ours, peer, o_out, p_out, p_stdout in rows:
        ot, pt, om, pm = [], [], [], []
        ok = True
        for i in range(pairs_for(mp)):
            # Who goes first alternates, so that neither side always runs after the other.
            first_ours = i % 2 == 0
            if first_ours:
                s, k, good = run_measured(ours)
            s2, k2, good2 = run_measured(peer, p_stdout, PEER_ENV)
            if not first_ours:
                s, k, good = run_measured(ours)
            ot.append(s), om.append(k)
            pt.append(s2), pm.append(k2)
            ok = ok and good and good2
        same = digest(o_out) == digest(p_out)
        results.append((name, mp, statistics.median(ot), statistics.median(pt), max(om), max(pm), same, ok,
                        os.path.getsize(o_out), os.path.getsize(p_out)))
        print(f"{name} {mp} MP: {statistics.median(ot):.3f} s / {statistics.median(pt):.3f} s", flush=True)
    return results


def gif_rows(tmp):
    """GIF → GIF on each corpus GIF, ours and gifsicle in interleaved pairs."""
    # gifsicle's --lossy grows with loss: quality mapped onto 0..200 as bench.py maps it.
    lossy = max(0, min(200, round((100 - Q) * 2)))
    out = []
    for gif in GIFS:
        o, p = f"{tmp}/ours.gif", f"{tmp}/peer.gif"
        ours = [[str(OURS), str(gif), o, str(Q)]]
        peer = [["gifsicle", "-O3", f"--lossy={lossy}", "--colors", "256", str(gif), "-o", p]]
        ot, pt, om, pm = [], [], [], []
        for _ in range(PAIRS or 7):
            s, k, _ok = run_measured(ours)
            ot.append(s), om.append(k)
            s, k, _ok = run_measured(peer)
            pt.append(s), pm.append(k)
        out.append((gif.name, statistics.median(ot), statistics.median(pt), max(om), max(pm), os.path.getsize(o),
                    os.path.getsize(p)))
        print(f"GIF → GIF {gif.name}: {out[-1][1]:.3f} s / {out[-1][2]:.3f} s", flush=True)
    return out


def animation_rows(tmp):
    """(target, median s, peak KiB, old median s or None, old peak KiB or None)."""
    old = Path(OLD_BUILD).resolve() / "bin" / "ks_imgcomp" if OLD_BUILD else None
    out = []
    for target in ("jpeg", "png"):
        times, peaks, old_times, old_peaks = [], [], [], []
        for _ in range(PAIRS or (9 if old else 5)):
            s, k, ok = run_measured([[str(OURS), str(ANIMATION), f"{tmp}/anim.{target}", str(Q), target]])
            times.append(s), peaks.append(k)
            if old:
                s, k, ok = run_measured([[str(old), str(ANIMATION), f"{tmp}/anim-old.{target}", str(Q), target]])
                old_times.append(s), old_peaks.append(k)
        out.append((target, statistics.median(times), max(peaks), statistics.median(old_times) if old else None,
                    max(old_peaks) if old else None))
    return out


def write(results, anim, gifs, pixels):
    sizes = sorted({r[1] for r in results})
    load = os.getloadavg()[0]
    lines = ["# Image speed and memory against the single-purpose tools", "",
             f"`bench/image/ratios.py`, release build. The corpus photo `{PHOTO.name}` scaled to each size "
             f"(JPEG quality 90 and RGB PNG); quality {Q}. Interleaved pairs, who goes first alternating (21 up to 1 MP, 7 at 4 MP, 3 above), "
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
    lossy = max(0, min(200, round((100 - Q) * 2)))
    lines += ["", "## GIF → GIF against gifsicle (corpus GIFs)", "",
              f"Ours at quality {Q} against `gifsicle -O3 --lossy={lossy} --colors 256` (the mapping of bench.py), "
              f"{PAIRS or 7} interleaved pairs, median wall time; peak resident memory; output bytes. Before: the "
              "ratios when every frame went through the quantiser.", "",
              "| image | time ours / gifsicle (before → now) | ours s | gifsicle s | ours MiB | gifsicle MiB | "
              "bytes ours / gifsicle (before → now) | ours bytes | gifsicle bytes |",
              "|---|---|---|---|---|---|---|---|---|"]
    for name, ot, pt, om, pm, ob, pb in gifs:
        old_t, old_b = GIF_OLD.get(name, (None, None))
        t = f"{old_t:.2f} → {ot / pt:.2f}" if old_t else f"{ot / pt:.2f}"
        b = f"{old_b:.2f} → {ob / pb:.2f}" if old_b else f"{ob / pb:.2f}"
        lines.append(f"| {name} | {t} | {ot:.3f} | {pt:.3f} | {om / 1024:.0f} | {pm / 1024:.0f} | {b} | {ob} | {pb} |")
    with_old = any(a[3] is not None for a in anim)
    lines += ["", f"## Animated GIF to one frame (`{ANIMATION.name}`, 380 frames)", "",
              "Median wall time of ours. Before, every frame was decoded for these targets: the tool reported "
              "3.89 s (JPEG) and 3.29 s (PNG) of work for them, at a peak of 228 MiB."
              + (f" The old build ({OLD_BUILD}) ran interleaved with ours." if with_old else ""), "",
              "| target | s | peak MiB |" + (" old s | old MiB | old / now |" if with_old else ""),
              "|---|---|---|" + ("---|---|---|" if with_old else "")]
    for target, s, k, old_s, old_k in anim:
        extra = f" {old_s:.3f} | {old_k / 1024:.0f} | {old_s / s:.1f}× |" if old_s is not None else ""
        lines.append(f"| {target} | {s:.3f} | {k / 1024:.0f} |{extra}")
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
        gifs = gif_rows(tmp)
        anim = animation_rows(tmp)
        write(results, anim, gifs, {mp: v[2] for mp, v in inputs.items()})
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
