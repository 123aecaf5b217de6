#!/usr/bin/env bash
# The front end: its logic tests (Vitest), the type check and the production build that the
# program embeds and the browser tests serve (built once per state of its sources, usually by the
# program's build already). Called with the build folder as $1 (unused here).
set -euo pipefail
cd "$(dirname "$0")/../../ui"
if [[ ! -d node_modules ]]; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
fi
npx vitest run
bash build-page.sh
