#!/usr/bin/env bash
# Runs every suite: the C++ tests (CTest), then the front end's and the browser tests where
# they exist.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/dev}
ctest --test-dir "$build_dir" --output-on-failure -j 4
for suite in tests/suites/*.sh; do
  [[ -e "$suite" ]] || continue
  echo "== $(basename "$suite" .sh)"
  bash "$suite" "$build_dir"
done
