#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset `fuzz`) and runs each for FUZZ_SECONDS, at most
# FUZZ_JOBS at a time. Seeds come from the shared corpus; crashes land in build/fuzz/crashes/.
#   fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-${FUZZ_SECONDS:-60}}
shift || true
JOBS=${FUZZ_JOBS:-3}
CORPUS=${KS_CORPUS:-$(pwd)/../shared/corpus}
OUT=build/fuzz
ALL=(fuzz_args fuzz_cancel fuzz_records fuzz_probe fuzz_dimensions
     fuzz_decode_jpeg fuzz_decode_png fuzz_decode_gif fuzz_decode_webp fuzz_decode_tiff)
TARGETS=("$@")
[[ $# -gt 0 ]] || TARGETS=("${ALL[@]}")

# clang and libFuzzer's runtime are needed here only, so they are installed on demand.
mapfile -t wanted < <(sed 's/#.*//' setup/fuzz-apt.txt | tr -s ' \t' '\n' | sed '/^$/d')
missing=()
for p in "${wanted[@]}"; do
  [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset fuzz >/dev/null
cmake --build "$OUT" -j "${JOBS}" --target "${TARGETS[@]}"

# Seeds: files of the shared corpus by type, a few argument objects, FFmpeg's own reports.
# Small files only: a seed that decodes to tens of megapixels takes seconds per run.
seed() {
  local dir="$OUT/seeds/$1"; shift
  mkdir -p "$dir"
  for f in "$@"; do
    [[ -f "$f" && $(stat -c %s "$f") -le 524288 ]] && cp -n "$f" "$dir/" || true
  done
  echo "$dir"
}
seed_dir() {
  case "$1" in
    fuzz_decode_jpeg) seed "${1#fuzz_}" "$CORPUS"/jpeg/*.jpg "$CORPUS"/bad/*.jpg ;;
    fuzz_decode_png) seed "${1#fuzz_}" "$CORPUS"/png/*.png "$CORPUS"/bad/*.png ;;
    fuzz_decode_gif) seed "${1#fuzz_}" "$CORPUS"/gif/*.gif ;;
    fuzz_decode_webp) seed "${1#fuzz_}" "$CORPUS"/webp/*.webp ;;
    fuzz_decode_tiff) seed "${1#fuzz_}" "$CORPUS"/tiff/*.tif* ;;
    fuzz_dimensions)
      local d; d=$(seed dimensions)
      local i=0
      for f in "$CORPUS"/jpeg/*.jpg "$CORPUS"/png/*.png "$CORPUS"/gif/*.gif "$CORPUS"/webp/*.webp "$CORPUS"/tiff/*.tif*; do
        local k
        case "$f" in *.jpg) k=0 ;; *.png) k=1 ;; *.gif) k=2 ;; *.webp) k=3 ;; *) k=4 ;; esac
        { printf "\\x$(printf %02x $k)"; head -c 65536 "$f"; } > "$d/seed$i"; i=$((i + 1))
      done
      echo "$d" ;;
    fuzz_probe)
      local d; d=$(seed probe)
      for f in "$CORPUS"/video/* "$CORPUS"/bad/*.mp4; do
        ffmpeg -hide_banner -nostdin -i "$f" > /dev/null 2> "$d/$(basename "$f").txt" || true
      done
      echo "$d" ;;
    fuzz_args | fuzz_cancel)
      local d; d=$(seed "${1#fuzz_}")
      printf '%s' '{"videoPath":"/v.mp4","convertToExtension":"mp4","presetName":null,"shouldMuteVideo":false,"quality":70,"dimensions":[1920,1080],"transformsHistory":[{"type":"rotate","value":90},{"type":"crop","value":{"x":1,"y":2,"width":3,"height":4}}]}' > "$d/video.json"
      printf '%s' '{"from":"/a","to":"/b\u0000c"}' > "$d/move.json"
      printf '%s' '{"videoId":"abc"}' > "$d/cancel.json"
      printf '%s' '["abc"]' > "$d/cancel-array.json"
      echo "$d" ;;
    fuzz_records)
      local d; d=$(seed records)
      printf 'clip "one"\\\n\t\x01\xc3\xa9' > "$d/text"
      echo "$d" ;;
  esac
}

mkdir -p "$OUT/crashes" "$OUT/logs"
run_one() {
  local t=$1 seeds work
  seeds=$(seed_dir "$t" | tail -1)
  work="$OUT/work/$t"
  mkdir -p "$work"
  local max_len=65536
  [[ $t == fuzz_decode_* ]] && max_len=262144
  echo "fuzz: $t for ${SECONDS_EACH}s"
  nice "$OUT/fuzz/$t" "$work" "$seeds" -max_total_time="$SECONDS_EACH" -max_len="$max_len" \
    -timeout=60 -report_slow_units=60 -rss_limit_mb=4096 -malloc_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$OUT/crashes/$t-" > "$OUT/logs/$t.log" 2>&1 || echo "fuzz: $t stopped with a finding, see $OUT/logs/$t.log"
}

running=0
for t in "${TARGETS[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
echo "fuzz: done; findings (if any):"
ls -1 "$OUT/crashes" 2>/dev/null || true
