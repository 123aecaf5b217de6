#!/usr/bin/env bash
# Builds mozjpeg in its unpacked source folder (the current directory) and installs it.
#   mozjpeg-build.sh PREFIX NASM JOBS [PHOTOS]
# With PHOTOS (a folder of JPEG photos), the library is built twice: once instrumented, which then
# decodes those photos and encodes them as our image library does (progressive with optimised
# scans at 4:2:0 and 4:4:4, grey, sequential), and once more with that profile
# (-fprofile-use). The optimiser only lays out and inlines the code differently: the same input
# gives the same bytes. Without photos, or when a step of the profile fails, it is the plain build.
set -euo pipefail
prefix=$1 nasm=$2 jobs=$3 photos=${4:-}
flags="-O2 -fPIC -fvisibility=hidden"

configure() {
  ./configure --prefix="$prefix" --libdir="$prefix/lib" --enable-static --disable-shared --with-pic \
    "CFLAGS=$flags $1" "LDFLAGS=$2" NASM="$nasm" >/dev/null
}

train() {
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  local n=0
  for jpg in "$photos"/*.jpg; do
    # Photos of up to 4 MP are enough for a profile and keep the instrumented run short.
    ./djpeg -outfile "$work/in.ppm" "$jpg" 2>/dev/null || continue
    [[ $(stat -c %s "$work/in.ppm") -le 12000000 ]] || continue
    ./cjpeg -quality 75 -outfile "$work/out.jpg" "$work/in.ppm"
    ./cjpeg -quality 90 -sample 1x1 -outfile "$work/out.jpg" "$work/in.ppm"
    ./cjpeg -quality 75 -grayscale -outfile "$work/out.jpg" "$work/in.ppm"
    ./cjpeg -quality 75 -baseline -outfile "$work/out.jpg" "$work/in.ppm"
    ./djpeg -outfile "$work/in.ppm" "$work/out.jpg"
    n=$((n + 1))
  done
  ((n > 0))
}

autoreconf -fi >/dev/null 2>&1
if [[ -n "$photos" && -d "$photos" ]]; then
  configure "-fprofile-generate -fprofile-update=single" "-fprofile-generate"
  make -j"$jobs" >/dev/null
  if train; then
    # `make clean` keeps the counts (.gcda); the objects are built again from them.
    make clean >/dev/null
    configure "-fprofile-use -fprofile-correction -Wno-missing-profile" ""
    echo "mozjpeg: built with the profile of $photos"
  else
    echo "mozjpeg: no photo could train the profile; plain build"
    find . -name '*.gcda' -delete
    make clean >/dev/null
    configure "" ""
  fi
else
  configure "" ""
fi
make -j"$jobs" >/dev/null
make install >/dev/null
