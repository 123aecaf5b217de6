#!/usr/bin/env bash
# Start-up of the page: time from exec to the dashboard in the real program's window, against a
# bare WebKitGTK window showing a trivial page, and the memory (PSS) of each one's web process.
# Then the page while a video compresses (bench/ui/job.mjs): its frame rate and click → repaint,
# idle and during the job, and what the user waits for after Start, Cancel and the job's end.
# Runs on a virtual display with software rendering. Usage: bench/ui/run.sh BUILD_DIR [BASE_DIR]
# With BASE_DIR, that build's program is measured too, in the same rounds (before and after a
# change, side by side). ONLY=startup or ONLY=job runs one part. Writes bench/results/ui.md and
# bench/results/ui-job.md. Measures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: bench/ui/run.sh BUILD_DIR [BASE_DIR]}
base=${2:-}
runs=${RUNS:-3}
out=bench/results/ui.md
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" bash "$0" "$@"
fi
program=$build/bin/kestrelshrink
# The program's default window size: the web process's buffers grow with it.
width=1280
height=992
work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
gcc -O2 -o "$work/bare" bench/ui/bare.c $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
gcc -O2 -o "$work/watch" bench/ui/watch.c -lX11 -lXtst
only=${ONLY:-}

now() { date +%s.%N; }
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

# Starts a window and watches it (bench/ui/watch.c, a frame about every 10 ms) until it shows
# the sidebar (white page, blue left strip): the dashboard for the program, the whole page for
# the bare window (whose first painted frame is the whole page). Prints the seconds to the first
# painted frame (the splash, for the program), the seconds to the sidebar, and the PSS.
measure() { # title command...
  local title=$1 start times until=sidebar
  shift
  [[ "$title" == bare ]] && until=any
  local home=$work/home-$RANDOM
  mkdir -p "$home"
  start=$(now)
  env -i DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$PATH" HOME="$home" LIBGL_ALWAYS_SOFTWARE=1 "$@" \
    >/dev/null 2>&1 &
  pid=$!
  times=$("$work/watch" "$title" 20 "$start" "$until")
  sleep 2
  echo "$times $(web_pss "$pid")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

if [[ "$only" != job ]]; then
{
  echo "# Page start-up (virtual display, software rendering, $runs runs each)"
  echo
  echo "| window | exec to first paint (s) | exec to shown (s) | shown after the splash (s) | web process PSS (MB) |"
  echo "|---|---|---|---|---|"
  row() { # label first shown pss
    local after
    after=$(awk -v f="$2" -v t="$3" 'BEGIN { printf "%.2f", t - f - 1.3 }')
    echo "| $1 | $2 | $3 | $after | $4 |"
  }
  for _ in $(seq 1 "$runs"); do
    read -r f t m < <(measure bare "$work/bare" bare "$width" "$height")
    echo "| bare WebKitGTK window | $f | $t | - | $m |"
    read -r f t m < <(measure Kestrelshrink "$program")
    row "program (dashboard after the splash)" "$f" "$t" "$m"
    if [[ -n "$base" ]]; then
      read -r f t m < <(measure Kestrelshrink "$base/bin/kestrelshrink")
      row "baseline program ($base)" "$f" "$t" "$m"
    fi
  done
  echo
  echo "The program's time includes its splash (50 ticks of 20 ms and a 300 ms pause, about 1.3 s):"
  echo "the first paint is the splash's, and \"shown after the splash\" is the time from the splash's"
  echo "nominal end (first paint + 1.3 s) to the dashboard, its exit and the dashboard's fade-in included."
  echo "The bare window has the program's default size, ${width}x${height}."
} | tee "$out"
fi

if [[ "$only" != startup ]]; then
  builds=("program=$program")
  [[ -n "$base" ]] && builds+=("baseline program ($base)=$base/bin/kestrelshrink")
  node bench/ui/job.mjs "$work/watch" bench/results/ui-job.md "$runs" "${builds[@]}"
fi
