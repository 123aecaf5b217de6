#!/usr/bin/env bash
# Browser tests: the production page in headless Chromium against the real back end of the test
# host (both on the loopback address only); then the real program's window on a virtual display,
# when the program is built. Called with the build folder as $1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-build/dev}
[[ "$build_dir" = /* ]] || build_dir="$root/$build_dir"
host="$build_dir/bin/kestrelshrink-testhost"
if [[ ! -x "$host" ]]; then
  echo "e2e: $host is missing; build the project first" >&2
  exit 1
fi
cd "$root/ui"
if [[ ! -d node_modules ]]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
# The tests serve the page as it is built now (built again only when its sources changed).
bash build-page.sh >/dev/null
corpus=$(sed -n 's/^KESTREL_CORPUS_DIR:PATH=//p' "$build_dir/CMakeCache.txt")
export KESTREL_CORPUS=${KESTREL_CORPUS:-${corpus:-$root/../shared/corpus}}
[[ -f "$KESTREL_CORPUS/MANIFEST.tsv" ]] ||
  echo "e2e: the media corpus is missing ($KESTREL_CORPUS holds no MANIFEST.tsv): the cases on real media are skipped" >&2
KESTREL_TESTHOST="$host" node e2e/run.mjs

program="$build_dir/bin/kestrelshrink"
probe="$build_dir/bin/ks_x11probe"
if [[ -x "$program" && -x "$probe" ]] && command -v xvfb-run >/dev/null && command -v convert >/dev/null; then
  xvfb-run -a -s "-screen 0 1920x1200x24" bash e2e/window.sh "$program" "$probe" "$root/test-artifacts/ui" |
    grep -v '^background '
else
  echo "window: skipped (needs the program, its window probe, xvfb-run and ImageMagick)"
fi
