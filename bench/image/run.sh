#!/usr/bin/env bash
# The image benchmark: our library against cjpeg, cwebp, pngquant, gifsicle, ImageMagick and
# sharp (bytes, quality, time), then time and peak memory against the single-purpose tools.
# $1 is the release build folder. Writes bench/results/image.md and bench/results/image-ratios.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=${1:-build/release}
python3 bench/image/bench.py "$build_dir"
python3 bench/image/ratios.py "$build_dir"
