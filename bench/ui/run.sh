#!/usr/bin/env bash
# Start-up of the page: time from exec to the dashboard in the real program's window, against a
# bare WebKitGTK window showing a trivial page, and the memory (PSS) of each one's web process.
# Runs on a virtual display with software rendering. Usage: bench/ui/run.sh BUILD_DIR
# Writes bench/results/ui.md. Measures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: bench/ui/run.sh BUILD_DIR}
runs=${RUNS:-3}
out=bench/results/ui.md
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" bash "$0" "$@"
fi
program=$build/bin/kestrelshrink
probe=$build/bin/ks_x11probe
work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
gcc -O2 -o "$work/bare" bench/ui/bare.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

now() { date +%s.%N; }
# The share of pixels of a region near a colour, in percent.
share() { # file geometry colour
  convert "$1" -crop "$2" +repage -fuzz 6% -fill black +opaque "$3" -fill white -opaque "$3" \
    -colorspace Gray -format "%[fx:round(mean*100)]" info:
}
# PSS in MB of the web processes started by the window's process.
web_pss() { # pid
  local total=0 child kb
  for child in $(pgrep -P "$1" -f WebKitWebProcess || true); do
    [[ -r /proc/$child/smaps_rollup ]] || continue
    kb=$(awk '/^Pss:/ {print $2}' "/proc/$child/smaps_rollup")
    total=$((total + kb))
  done
  echo $((total / 1024))
}

# Starts a window and waits until it shows the sidebar (white page, blue left strip): the
# dashboard for the program, the whole page for the bare window. Prints seconds and PSS.
measure() { # title command...
  local title=$1 start t white blue
  shift
  local home=$work/home-$RANDOM
  mkdir -p "$home"
  start=$(now)
  env -i DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$PATH" HOME="$home" LIBGL_ALWAYS_SOFTWARE=1 "$@" \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 400); do
    if "$probe" painted "$title" 1 "$work/now.ppm" >/dev/null 2>&1; then
      white=$(share "$work/now.ppm" "200x300+20+400" "#FFFFFF")
      blue=$(share "$work/now.ppm" "256x200+0+60" "#2563EB")
      if [[ "$title" == bare ]]; then white=100; fi
      if ((white > 90 && blue > 5)); then break; fi
    fi
    sleep 0.02
  done
  t=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }')
  sleep 2
  echo "$t $(web_pss "$pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

{
  echo "# Page start-up (virtual display, software rendering, $runs runs each)"
  echo
  echo "| window | exec to shown (s) | web process PSS (MB) |"
  echo "|---|---|---|"
  for _ in $(seq 1 "$runs"); do
    read -r t m < <(measure bare "$work/bare" bare)
    echo "| bare WebKitGTK window | $t | $m |"
    read -r t m < <(measure Kestrelshrink "$program")
    echo "| program (dashboard after the splash) | $t | $m |"
  done
  echo
  echo "The program's time includes its splash (50 ticks of 20 ms and a 300 ms pause, about 1.3 s)."
} | tee "$out"
