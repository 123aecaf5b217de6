#!/usr/bin/env bash
# Video engine benchmark: drives the real back end through the test host and compares it with
# running the transcoder directly. Usage: bench/video/run.sh BUILD_DIR (a release build).
# Writes bench/results/video.md. Measures; asserts nothing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: bench/video/run.sh BUILD_DIR}
host_bin=$build/bin/kestrelshrink-testhost
ffmpeg_bin=$build/bin/kestrelshrink_ffmpeg
corpus=$(cd ../shared/corpus && pwd)
clip=$corpus/video/skyline_h264-aac_640x360_17s.mp4   # 17 s, 640x360, H.264 + AAC
pairs=${PAIRS:-5}
probes=${PROBES:-10}
out=bench/results/video.md

work=$(mktemp -d)
token=bench-$$
host_pid=""
cleanup() {
  if [[ -n "$host_pid" ]]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
# median, min and max of the numbers on standard input
stats() { sort -g | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2;
  printf "%.4g|%.4g|%.4g", m, a[1], a[NR]}'; }

start_host() {
  export XDG_DATA_HOME=$work/data-$1
  mkdir -p "$XDG_DATA_HOME"
  "$host_bin" --port 0 --token "$token" > "$work/host-$1.out" 2>/dev/null &
  host_pid=$!
  for _ in $(seq 100); do
    grep -q listening "$work/host-$1.out" 2>/dev/null && break
    sleep 0.05
  done
  base=$(sed -n 's/^listening //p' "$work/host-$1.out")
  assets=$XDG_DATA_HOME/com.kestrelshrink.app/assets
}
stop_host() { kill "$host_pid"; wait "$host_pid" 2>/dev/null || true; host_pid=""; }
# call COMMAND JSON: prints the body, and the wall time in seconds on fd 3
call() {
  curl -s -X POST -H "X-Kestrel-Token: $token" -H 'Content-Type: application/json' \
    --data-binary "$2" -o "$work/body" -w '%{time_total}' "$base/ipc/$1" >&3
  cat "$work/body"
}

# --- encoder detection: the first call pays for the test encode, later ones read the cache
: > "$work/detect-first"; : > "$work/detect-later"
for i in 1 2 3; do
  start_host "detect$i"
  call get_available_video_encoders '{}' 3>>"$work/detect-first" >/dev/null; echo >> "$work/detect-first"
  call get_available_video_encoders '{}' 3>>"$work/detect-later" >/dev/null; echo >> "$work/detect-later"
  stop_host
done

start_host main
call get_available_video_encoders '{}' 3>/dev/null >/dev/null   # detection out of the way

# --- job wall time against the same argument list run directly, interleaved
job_args='{"videoPath":"'"$clip"'","convertToExtension":"mp4","videoId":"bench","shouldMuteVideo":false,"quality":101}'
: > "$work/ratio"; : > "$work/job"; : > "$work/direct"
for i in $(seq "$pairs"); do
  t=$(call compress_video "$job_args" 3>&1 >/dev/null)
  t0=$(now)
  "$ffmpeg_bin" -i "$clip" -hide_banner -progress - -nostats -loglevel error -c:v libx264 -crf 28 \
    -vf 'pad=ceil(iw/2)*2:ceil(ih/2)*2' "$work/direct.mp4" -y > /dev/null
  d=$(echo "$(now) - $t0" | bc -l)
  echo "$t" >> "$work/job"; echo "$d" >> "$work/direct"
  echo "$t / $d" | bc -l >> "$work/ratio"
done

# --- probe latency against ffprobe on the same file, interleaved
: > "$work/probe"; : > "$work/ffprobe"
for i in $(seq "$probes"); do
  call get_video_info '{"videoPath":"'"$clip"'"}' 3>>"$work/probe" >/dev/null; echo >> "$work/probe"
  t0=$(now)
  ffprobe -v error -show_entries format=duration:stream=width,height,avg_frame_rate "$clip" > /dev/null
  echo "$(now) - $t0" | bc -l >> "$work/ffprobe"
done

# --- size and SSIM per preset and quality
src_size=$(stat -c %s "$clip")
rows=""
for preset in ironclad thunderbolt; do
  for q in 25 50 75 101; do
    id="q-$preset-$q"
    args='{"videoPath":"'"$clip"'","convertToExtension":"mp4","presetName":"'$preset'","videoId":"'$id'","shouldMuteVideo":false,"quality":'$q'}'
    t=$(call compress_video "$args" 3>&1 >/dev/null)
    f=$assets/$id.mp4
    size=$(stat -c %s "$f")
    ssim=$(ffmpeg -hide_banner -i "$f" -i "$clip" -lavfi '[0:v][1:v]ssim' -f null - 2>&1 |
      sed -n 's/.*All:\([0-9.]*\).*/\1/p' | tail -1)
    label=$q; [[ $q == 101 ]] && label="not set"
    rows+="| $preset | $label | $size | $(echo "scale=1; 100 * $size / $src_size" | bc)% | $ssim | $(printf %.2f "$t") |"$'\n'
  done
done
stop_host

IFS='|' read -r r_med r_min r_max < <(stats < "$work/ratio")
IFS='|' read -r j_med j_min j_max < <(stats < "$work/job")
IFS='|' read -r d_med d_min d_max < <(stats < "$work/direct")
IFS='|' read -r df_med df_min df_max < <(grep . "$work/detect-first" | stats)
IFS='|' read -r dl_med dl_min dl_max < <(grep . "$work/detect-later" | stats)
IFS='|' read -r p_med p_min p_max < <(grep . "$work/probe" | stats)
IFS='|' read -r f_med f_min f_max < <(stats < "$work/ffprobe")

cat > "$out" <<MD
# Video engine benchmark

Run by \`bench/video/run.sh\` on $(date -u +%Y-%m-%d) ($(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end),
$($ffmpeg_bin -version | head -1 | cut -d' ' -f1-3). Clip: \`video/skyline_h264-aac_640x360_17s.mp4\`
(17 s, 640x360, $src_size bytes). Times are wall-clock seconds; "median (min–max)".
The engine is driven over the test host's HTTP interface, so its times include the HTTP round
trip, the wrapper's set-up, the stale purge and the encoder choice.

## Transcode: engine against the same FFmpeg command run directly

$pairs interleaved pairs; no preset, quality not set (the argument list of the first worked
example: \`-c:v libx264 -crf 28\`, pad filter).

| | median | min | max |
|---|---|---|---|
| engine job (s) | $j_med | $j_min | $j_max |
| FFmpeg directly (s) | $d_med | $d_min | $d_max |
| ratio job / direct, per pair | **$r_med** | $r_min | $r_max |

Target: a ratio of at most 1.02.

## Encoder detection, one-time cost

The first \`get_available_video_encoders\` of a fresh process runs the one-frame test encode;
later calls read the cache. 3 fresh hosts.

| call | median (s) | min | max |
|---|---|---|---|
| first (detection) | $df_med | $df_min | $df_max |
| later (cached) | $dl_med | $dl_min | $dl_max |

## Probe latency

$probes interleaved runs on the same file.

| | median (s) | min | max |
|---|---|---|---|
| \`get_video_info\` through the host | $p_med | $p_min | $p_max |
| \`ffprobe\` (duration, size, frame rate) | $f_med | $f_min | $f_max |

## Output size and SSIM by preset and quality

One encode each (libx264, the only encoder on this machine); SSIM from FFmpeg's ssim filter
against the source ("All").

| preset | quality | bytes | of source | SSIM | job time (s) |
|---|---|---|---|---|---|
$rows
MD
echo "wrote $out"
