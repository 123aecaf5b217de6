#!/usr/bin/env bash
# Runs every benchmark (bench/<area>/run.sh) against the release build; each writes its table
# to bench/results/<area>.md. Benchmarks measure and report; they assert nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
mkdir -p bench/results
found=0
for script in bench/*/run.sh; do
  [[ -e "$script" ]] || continue
  found=1
  echo "== $(dirname "$script")"
  bash "$script" "$build_dir"
done
((found)) || echo "no benchmarks yet"
