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

Every path: each kind of source (JPEG, PNG in RGB, RGBA, grey and 16-bit RGB, WebP lossy, lossless
and with alpha, a still and an animated GIF, TIFF in RGB and RGBA) converted to each target and
compressed in its own type, with the time per megapixel and the peak memory; a single-purpose
peer runs interleaved where one does the same work. KS_RATIO_PATH_SIZES sets its sizes (0.25 and
1 MP by default: a 4 MP pass takes about ten minutes more).

Usage: ratios.py BUILD_DIR   (KS_RATIO_SIZES="0.25,1", KS_RATIO_PATH_SIZES="4", KS_RATIO_PAIRS=N and
KS_RATIO_WORKS="PNG" (rows whose name holds it) narrow a trial run)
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
PATH_SIZES = [float(s) for s in os.environ.get("KS_RATIO_PATH_SIZES", "0.25,1").split(",") if s]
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
    # from one run to the next (21 pairs still gave 1.11 and 1.00 for the same two builds), so the
    # small sizes get many pairs.
    return PAIRS or (41 if mp <= 1 else 7 if mp <= 4 else 3)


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

# --- Every path ---

# (name, file name, how it is made from the photo's RGB PNG and RGBA PNG at that size).
PATH_SOURCES = ["JPEG", "PNG RGB", "PNG RGBA", "PNG grey", "PNG 16-bit", "WebP lossy", "WebP lossless",
                "WebP alpha", "GIF", "GIF animated", "TIFF RGB", "TIFF RGBA"]
# (name, quality, target type or None for the source's own type)
PATH_TARGETS = [("jpeg", Q, "jpeg"), ("png q75", Q, "png"), ("png q100", 100, "png"), ("gif", Q, "gif"),
                ("webp", Q, "webp"), ("tiff", Q, "tiff"), ("same type", Q, None), ("same type q100", 100, None)]
TYPE_OF = {"JPEG": "jpeg", "GIF": "gif", "GIF animated": "gif", "WebP lossy": "webp", "WebP lossless": "webp",
           "WebP alpha": "webp", "TIFF RGB": "tiff", "TIFF RGBA": "tiff"}
EXT = {"jpeg": "jpg", "png": "png", "gif": "gif", "webp": "webp", "tiff": "tif"}


def make_path_sources(tmp, mp):
    """Each kind of source at `mp` megapixels: {name: (path, pixels)}."""
    w = round((mp * 1e6 * 3 / 2) ** 0.5)
    h = round(mp * 1e6 / w)
    d = f"{tmp}/src-{mp}"
    os.makedirs(d, exist_ok=True)

    def im(*args):
        subprocess.run(["convert", *map(str, args)], check=True)

    jpg, rgb, rgba = f"{d}/photo.jpg", f"{d}/rgb.png", f"{d}/rgba.png"
    im(PHOTO, "-strip", "-resize", f"{w}x{h}!", "-quality", "90", jpg)
    im(jpg, "-strip", "-define", "png:color-type=2", rgb)
    # A real alpha channel: a gradient from opaque at the top to transparent at the bottom.
    im(jpg, "-strip", "(", "-size", f"{w}x{h}", "gradient:white-black", ")", "-alpha", "off", "-compose",
       "CopyOpacity", "-composite", "-define", "png:color-type=6", rgba)
    out = {"JPEG": jpg, "PNG RGB": rgb, "PNG RGBA": rgba}
    out["PNG grey"] = f"{d}/grey.png"
    im(jpg, "-strip", "-colorspace", "Gray", "-define", "png:color-type=0", out["PNG grey"])
    # Resized at 16 bits from the photo, so that the low bytes carry something.
    out["PNG 16-bit"] = f"{d}/rgb16.png"
    im(PHOTO, "-strip", "-resize", f"{w}x{h}!", "-depth", "16", "-define", "png:color-type=2", out["PNG 16-bit"])
    for name, args, src in (("WebP lossy", ["-q", "80"], rgb), ("WebP lossless", ["-lossless"], rgb),
                            ("WebP alpha", ["-q", "80"], rgba)):
        out[name] = f"{d}/{name.split()[1]}.webp"
        subprocess.run(["cwebp", "-quiet", *args, src, "-o", out[name]], check=True)
    out["GIF"] = f"{d}/still.gif"
    im(jpg, "-strip", out["GIF"])
    out["TIFF RGB"], out["TIFF RGBA"] = f"{d}/rgb.tif", f"{d}/rgba.tif"
    im(rgb, "-strip", "-compress", "zip", "tiff:" + out["TIFF RGB"])
    im(rgba, "-strip", "-compress", "zip", "tiff:" + out["TIFF RGBA"])
    return {k: (v, w * h) for k, v in out.items()}


def path_peer(source, src, target, quality, out):
    """(peer name, command) of a single-purpose tool doing the same work, or None."""
    png = source.startswith("PNG")
    if target == "webp" and (png or source == "JPEG"):
        return "cwebp", [["cwebp", "-quiet", "-q", str(quality), src, "-o", out]]
    if target == "webp" and source.startswith("GIF"):
        return "gif2webp -lossy", [["gif2webp", "-quiet", "-lossy", "-q", str(quality), src, "-o", out]]
    if target == "png" and png and quality < 100:
        return "pngquant", [["pngquant", "--force", "--quality", f"0-{quality}", "--output", out, "--", src]]
    if target == "png" and png and shutil.which("optipng"):
        return "optipng -o2", [["optipng", "-quiet", "-o2", "-force", "-out", out, src]]
    if target == "gif" and source.startswith("GIF"):
        lossy = max(0, min(200, round((100 - quality) * 2)))
        return "gifsicle", [["gifsicle", "-O3", f"--lossy={lossy}", "--colors", "256", src, "-o", out]]
    return None


def path_rows(tmp):
    """(source, target, MP, pixels, ours s, ours KiB, ours bytes, ok, peer name, peer s, peer KiB, peer bytes)."""
    rows = []
    runs = PAIRS or 3
    for i, mp in enumerate(PATH_SIZES):
        sources = make_path_sources(tmp, mp)
        # The corpus animation has a size of its own: measured once, with the first size.
        if i == 0:
            sources["GIF animated"] = (str(ANIMATION), 472 * 298)
            frames = int(subprocess.run(["identify", "-format", "%n\n", str(ANIMATION)], capture_output=True,
                                        text=True, check=True).stdout.split()[0])
        for source in PATH_SOURCES:
            if source not in sources:
                continue
            src, canvas = sources[source]
            own = TYPE_OF.get(source, "png")
            for label, quality, target in PATH_TARGETS:
                if target == own or (label == "same type q100" and own != "png"):
                    continue  # a conversion to the source's own type is refused; q100 matters for PNG only
                name = f"{source} → {label}"
                if WORKS not in name:
                    continue
                # WebP and GIF keep every frame of the animation: its pixels are those of all of them.
                pixels = canvas * frames if source == "GIF animated" and (target or own) in ("webp", "gif") else canvas
                ext = EXT[target or own]
                o, p = f"{tmp}/path-ours.{ext}", f"{tmp}/path-peer.{ext}"
                ours = [str(OURS), src, o, str(quality)] + ([target] if target else [])
                peer = path_peer(source, src, target or own, quality, p)
                ot, om, pt, pm, ok = [], [], [], [], True
                for _ in range(runs):
                    for f in (o, p):
                        if os.path.exists(f):
                            os.remove(f)
                    s_, k, good = run_measured([ours])
                    ot.append(s_), om.append(k)
                    ok = ok and good
                    if peer:
                        s_, k, _good = run_measured(peer[1], env=PEER_ENV)
                        pt.append(s_), pm.append(k)
                size = os.path.getsize(o) if ok and os.path.exists(o) else 0
                peer_size = os.path.getsize(p) if peer and os.path.exists(p) else 0
                rows.append((source, label, mp, pixels, statistics.median(ot), max(om), size, ok,
                             peer[0] if peer else None, statistics.median(pt) if pt else None,
                             max(pm) if pm else None, peer_size))
                print(f"{name} {mp} MP: {rows[-1][4]:.3f} s {rows[-1][5] / 1024:.0f} MiB", flush=True)
    return rows


def path_lines(rows):
    lines = ["", "## Every path: time per megapixel and peak memory", "",
             f"Each kind of source made from the photo at {', '.join(f'{s:g}' for s in PATH_SIZES)} MP (PNG in RGB, "
             "RGBA with an alpha gradient, grey and 16-bit RGB; WebP lossy at 80, lossless, and lossy with the "
             "alpha gradient; a still GIF by ImageMagick; TIFF deflate in RGB and RGBA), and the corpus animation "
             f"`{ANIMATION.name}` (0.14 MP a frame, measured once; for WebP and GIF, which keep every frame, MP "
             "counts the pixels of all its frames), converted to each target at quality " f"{Q} (png q100: "
             "the lossless optimiser) and compressed in its own type. Median wall time of "
             f"{PAIRS or 3} runs, largest peak resident memory; a peer, where one does the same work, ran "
             "interleaved with ours (optipng at its default level against the lossless optimiser). Rows above "
             "2 s/MP are marked.", "",
             "| source | target | MP | ours s | ours s/MP | ours MiB | ours MiB/MP | bytes | peer | peer s | "
             "peer MiB | ours / peer time | ours / peer memory | bytes ours / peer |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for source, label, mp, pixels, ot, om, size, ok, peer, pt, pm, psize in rows:
        m = pixels / 1e6
        per = ot / m
        flag = " **above 2**" if per > 2 else ""
        cells = [source, label, f"{m:.2f}", f"{ot:.3f}", f"{per:.2f}{flag}", f"{om / 1024:.0f}",
                 f"{om / 1024 / m:.1f}", str(size) if ok else "failed"]
        if peer:
            cells += [peer, f"{pt:.3f}", f"{pm / 1024:.0f}", f"{ot / pt:.2f}", f"{om / pm:.2f}",
                      f"{size / psize:.2f}" if psize and size else "–"]
        else:
            cells += ["–"] * 6
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def write(results, anim, gifs, pixels, paths):
    sizes = sorted({r[1] for r in results})
    load = os.getloadavg()[0]
    lines = ["# Image speed and memory against the single-purpose tools", "",
             f"`bench/image/ratios.py`, release build. The corpus photo `{PHOTO.name}` scaled to each size "
             f"(JPEG quality 90 and RGB PNG); quality {Q}. Interleaved pairs, who goes first alternating (41 up to 1 MP, 7 at 4 MP, 3 above), "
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
    if paths:
        lines += path_lines(paths)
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
        paths = path_rows(tmp)
        write(results, anim, gifs, {mp: v[2] for mp, v in inputs.items()}, paths)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
