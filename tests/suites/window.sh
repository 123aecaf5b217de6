#!/usr/bin/env bash
# The real program's window on a virtual display, driven through the web view's own WebDriver
# service as a user would drive it: eight journeys over real files (one a burst of calls on cores
# shared with busy loops), each with a home folder of its own. Called with the build folder as $1.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-build/dev}
[[ "$build_dir" = /* ]] || build_dir="$root/$build_dir"
for tool in WebKitWebDriver xvfb-run ffprobe node; do
  command -v "$tool" >/dev/null || { echo "window: $tool is missing (make setup installs it)" >&2; exit 1; }
done
corpus=$(sed -n 's/^KESTREL_CORPUS_DIR:PATH=//p' "$build_dir/CMakeCache.txt")
export KESTREL_CORPUS=${KESTREL_CORPUS:-${corpus:-$root/../shared/corpus}}
if [[ ! -f "$KESTREL_CORPUS/MANIFEST.tsv" ]]; then
  echo "window: the media corpus is missing ($KESTREL_CORPUS holds no MANIFEST.tsv); every journey needs it (configure with -DKESTREL_CORPUS_DIR=<folder>)" >&2
  exit 1
fi
# The page is embedded when the program is built: bring the program up to date with the page
# as it is now (nothing to do when it is).
cmake --build "$build_dir" --target kestrelshrink ks_x11probe >/dev/null
cd "$root"
KESTREL_BUILD_DIR="$build_dir" xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" \
  node --test --test-concurrency=1 tests/window/journeys.test.mjs
