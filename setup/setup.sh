#!/usr/bin/env bash
# Installs what building and testing need: the Debian packages listed in setup/apt/*.txt and the
# npm packages of each package-lock.json. Fast when everything is there already.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(cat setup/apt/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm projects: reinstall only when the lock file changed since the last install.
for lock in ui/package-lock.json tests/e2e/package-lock.json third_party/package-lock.json; do
  [[ -f "$lock" ]] || continue
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.lock-stamp"
  sum=$(sha256sum "$lock" | cut -d' ' -f1)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$sum" ]]; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    echo "$sum" > "$stamp"
  fi
done
