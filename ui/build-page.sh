#!/usr/bin/env bash
# Builds the front end (type check + production build) into ui/dist, the one build output that
# every preset embeds and the browser tests serve, and only when its sources changed since the
# build that dist holds: the SHA-256 of the sources is kept beside it (dist.sha256). A lock keeps
# two callers (presets, test suites) from building at once.
#   build-page.sh [STAMP]  STAMP (optional) gets the hash of the page in dist, rewritten only
#                          when it changes, so that what embeds the page runs again only then.
set -euo pipefail
cd "$(dirname "$0")"
exec 9>dist.lock
flock 9

# Everything the build reads: sources, assets, configurations, the installed packages.
sources_hash() {
  {
    find src public -type f -print0 | sort -z | xargs -0 sha256sum
    sha256sum index.html package.json package-lock.json tsconfig.json vite.config.ts tailwind.config.ts \
      postcss.config.js
    [[ -f node_modules/.package-lock.json ]] && sha256sum node_modules/.package-lock.json
  } | sha256sum | cut -d' ' -f1
}

wanted=$(sources_hash)
if [[ ! -f dist/index.html || "$(cat dist.sha256 2>/dev/null)" != "$wanted" ]]; then
  rm -f dist.sha256
  npm run --silent build
  echo "$wanted" >dist.sha256
fi

if [[ $# -ge 1 ]]; then
  stamp=$1
  if [[ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]]; then
    echo "$wanted" >"$stamp.new"
    mv "$stamp.new" "$stamp"
  fi
fi
