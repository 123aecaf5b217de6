#!/usr/bin/env bash
# Starts the program from a build folder (default build/release). Without a display it runs the
# window on a virtual one and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
program="$build_dir/bin/kestrelshrink"
if [[ ! -x "$program" ]]; then
  echo "run: $program is not built (make build PRESET=release)" >&2
  exit 1
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display found; running the window on a virtual display (xvfb-run, 1920x1200)"
  exec xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" "$program"
fi
exec "$program"
