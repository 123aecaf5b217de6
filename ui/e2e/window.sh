#!/usr/bin/env bash
# The real program's window on a virtual display shows the embedded page: the splash first, then
# the dashboard. Run inside xvfb-run: window.sh PROGRAM PROBE OUT_DIR
# Pictures are compared by colour only: the splash is dark, the dashboard has the white sidebar
# with the blue active entry.
set -uo pipefail
program=$1 probe=$2 out=$3
title=Kestrelshrink
home=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$out"

fail() { echo "FAIL: $*"; [[ -f "$home/stderr" ]] && sed 's/^/  stderr: /' "$home/stderr"; exit 1; }

# The share of pixels in a region near the given colour, in percent.
share() { # file geometry colour
  convert "$1" -crop "$2" +repage -fuzz 6% -fill black +opaque "$3" -fill white -opaque "$3" \
    -colorspace Gray -format "%[fx:round(mean*100)]" info:
}

env -i DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$PATH" HOME="$home" "$program" >"$home/stdout" 2>"$home/stderr" &
pid=$!

"$probe" painted "$title" 30 "$home/first.ppm" >/dev/null || fail "the window did not paint"
convert "$home/first.ppm" "$out/window-first-paint.png"

# The splash lasts about 1.3 s and fades; the dashboard is up well within 6 s.
for _ in $(seq 1 30); do
  sleep 0.5
  "$probe" painted "$title" 5 "$home/now.ppm" >/dev/null || continue
  white=$(share "$home/now.ppm" "200x300+20+400" "#FFFFFF")
  blue=$(share "$home/now.ppm" "256x200+0+60" "#2563EB")
  if ((white > 90 && blue > 5)); then
    convert "$home/now.ppm" "$out/window-dashboard.png"
    echo "window: the embedded page shows the dashboard (sidebar white ${white}%, active entry blue ${blue}%)"
    exit 0
  fi
done
convert "$home/now.ppm" "$out/window-last.png" 2>/dev/null
fail "the dashboard never appeared in the window (last picture: $out/window-last.png)"
