#!/usr/bin/env bash
# The program as a user meets it, on a virtual display: program_test.sh CASE PROGRAM PROBE OUT
# Each case starts the real binary with a home folder of its own.
set -uo pipefail
case_name=$1 program=$2 probe=$3 out=$4
title=Kestrelshrink
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
data="$home/.local/share/com.kestrelshrink.app"
state="$home/.config/com.kestrelshrink.app/window-state.json"

fail() { echo "FAIL: $*"; [[ -f "$home/stderr" ]] && sed 's/^/  stderr: /' "$home/stderr"; exit 1; }

# Starts the program with the given environment (after `env -i`), in the background.
start() {
  env -i DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$PATH" ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} "$@" "$program" >"$home/stdout" 2>"$home/stderr" &
  pid=$!
}

# Closes the window as its close button does and answers the exit status.
close_and_wait() {
  "$probe" close "$title" || fail "no window to close"
  local waited=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
    ((waited < 200)) || { kill "$pid"; fail "the program did not end after its window closed"; }
  done
  wait "$pid"
}

# The status of a start that must fail before the page is served.
failing_start() {
  start "$@"
  local waited=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
    ((waited < 300)) || { kill "$pid"; fail "the program kept running"; }
  done
  wait "$pid"
}

listing() { (cd "$1" && find . -printf '%p %y %s %T@\n' | sort); }

case $case_name in
  first-start)
    start HOME="$home"
    size=$("$probe" wait "$title" 20) || fail "no window appeared"
    [[ $size == 1280x992 ]] || fail "window size $size, expected 1280x992"
    "$probe" painted "$title" 30 "$out/window.ppm" || fail "the page did not paint"
    [[ -d "$data" && -d "$data/assets" ]] || fail "no data folder with assets"
    close_and_wait
    status=$?
    [[ $status == 0 ]] || fail "exit status $status after closing the window"
    [[ -f "$state" ]] || fail "no window state saved"
    [[ ! -s "$home/stdout" && ! -s "$home/stderr" ]] || fail "the program wrote output"
    ;;
  second-start)
    mkdir -p "$data/assets"
    echo kept >"$data/assets/earlier-output.mp4"
    before=$(listing "$data")
    sleep 1
    start HOME="$home"
    "$probe" painted "$title" 30 >/dev/null || fail "the page did not paint"
    close_and_wait || fail "exit status $? after closing the window"
    after=$(listing "$data")
    [[ "$before" == "$after" ]] || fail "the data folder changed: $(diff <(echo "$before") <(echo "$after"))"
    ;;
  restores-size)
    start HOME="$home"
    "$probe" wait "$title" 20 >/dev/null || fail "no window appeared"
    "$probe" resize "$title" 1150 860
    sleep 1
    close_and_wait || fail "exit status $? after closing the window"
    start HOME="$home"
    size=$("$probe" wait "$title" 20) || fail "no window on the second start"
    [[ $size == 1150x860 ]] || fail "second start at $size, expected the saved 1150x860"
    "$probe" resize "$title" 600 400  # below the minimum size
    sleep 1
    size=$("$probe" wait "$title" 5)
    [[ $size == 1080x800 ]] || fail "shrunk to $size, below the minimum 1080x800"
    close_and_wait || fail "exit status $?"
    ;;
  state-on-full-disk)
    # Closing the window with HOME on a full disk keeps the size saved before.
    mount -t tmpfs -o size=64m,mode=0700 ks-full-home "$home" 2>/dev/null ||
      { echo "skipped: cannot mount a small file system here"; exit 77; }
    trap 'umount "$home" 2>/dev/null || umount -l "$home"; rm -rf "$home"' EXIT
    start HOME="$home"
    "$probe" wait "$title" 20 >/dev/null || fail "no window appeared"
    "$probe" resize "$title" 1150 860
    sleep 1
    close_and_wait || fail "exit status $? after closing the window"
    saved=$(cat "$state")
    [[ $saved == *1150* ]] || fail "the first state was not saved: $saved"
    start HOME="$home"
    "$probe" wait "$title" 20 >/dev/null || fail "no window appeared on the full disk"
    head -c 64m /dev/zero >"$home/filler" 2>/dev/null
    [[ $(df --output=avail "$home" | tail -1) -eq 0 ]] || fail "the disk is not full"
    "$probe" resize "$title" 1200 900
    sleep 1
    close_and_wait || fail "exit status $? after closing the window on a full disk"
    [[ "$(cat "$state")" == "$saved" ]] || fail "the saved state was lost: $(wc -c <"$state") bytes: $(cat "$state")"
    [[ ! -e "$state.tmp" ]] || fail "a temporary state file stayed"
    rm "$home/filler"
    start HOME="$home"
    size=$("$probe" wait "$title" 20) || fail "no window on the third start"
    [[ $size == 1150x860 ]] || fail "third start at $size, expected the saved 1150x860"
    close_and_wait || fail "exit status $?"
    ;;
  no-home)
    # Without HOME the user database names the home folder; a HOME that is not UTF-8 text
    # names none that both engines could find again by its text.
    failing_start HOME=$'/nonexistent/caf\xe9'
    status=$?
    [[ $status == 101 ]] || fail "exit status $status without a home folder, expected 101"
    grep -q "unknown path" "$home/stderr" || fail "stderr does not say unknown path"
    ;;
  assets-blocked)
    mkdir -p "$data"
    echo "in the way" >"$data/assets"
    failing_start HOME="$home"
    status=$?
    [[ $status == 101 ]] || fail "exit status $status with a file named assets, expected 101"
    grep -q "File exists" "$home/stderr" || fail "stderr does not give the system error"
    [[ -f "$data/assets" ]] || fail "the file in the way was touched"
    ;;
  inspector)
    # The web view serves its inspector wherever WEBKIT_INSPECTOR_SERVER points; only a start
    # with --automation may let it. The port is free when chosen; the program only listens.
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    start HOME="$home" WEBKIT_INSPECTOR_SERVER="127.0.0.1:$port"
    "$probe" painted "$title" 30 >/dev/null || fail "the page did not paint"
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "a normal start listens on the inspector port $port"
    close_and_wait || fail "exit status $? after closing the window"
    env -i DISPLAY="$DISPLAY" XAUTHORITY="${XAUTHORITY:-}" PATH="$PATH" HOME="$home" \
      WEBKIT_INSPECTOR_SERVER="127.0.0.1:$port" "$program" --automation >"$home/stdout" 2>"$home/stderr" &
    pid=$!
    "$probe" painted "$title" 30 >/dev/null || fail "the page did not paint with --automation"
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || fail "--automation does not offer the window on port $port"
    close_and_wait || fail "exit status $? after closing the automated window"
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
echo "ok: $case_name"
