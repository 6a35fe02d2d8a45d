#!/usr/bin/env bash
# Times the browser's first paint in the editor itself on a display, as a
# user meets it: File > Browse... by its keys in a fresh editor, ROUNDS
# times (Escape closes the browser between rounds). The browser opens on
# the editor's current folder, FOLDER, and its folder tree lists FOLDER's
# parents from the root. The editor, started with LF_TRACE_PAINT=1, writes
# the wall clock at the end of every paint of a view to the standard error:
# the browser's picture view is the only view (no document is open) and is
# painted after the folder tree in the window's first paint. Each line
# prints the seconds from Return on Browse... to every paint that followed
# within the wait: the first is the browser on screen.
#
# Needs a running X server with a window manager, e.g.
#   Xvfb :72 -screen 0 1600x1000x24 & DISPLAY=:72 openbox &
# To time a busy machine, pin the editor (TASKSET="taskset -c 6,7") beside
# busy loops pinned to the same processors.
#
# Usage: DISPLAY=:72 bash bench/browser_on_display.sh FOLDER [EDITOR] [ROUNDS] [WAIT]
set -euo pipefail
folder=$(realpath "$1")
editor=$(realpath "${2:-build/release/app/lumaforge}")
rounds=${3:-3}
wait=${4:-8}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
log=$work/stderr

(cd "$folder" && HOME=$work LF_TRACE_PAINT=1 exec ${TASKSET:-} "$editor" >/dev/null 2>"$log") &
pid=$!
# The editor's window, and a moment for it to settle (longer where it is
# slow to start: a sanitizer's build on a busy machine).
timeout 180 xdotool search --sync --onlyvisible --name '^Lumaforge$' >/dev/null
sleep "${SETTLE:-3}"
for round in $(seq "$rounds"); do
  xdotool key alt+f
  sleep 0.5
  size=$(stat -c %s "$log")
  start=$(date +%s.%N)
  xdotool key Return
  sleep "$wait"
  tail -c +$((size + 1)) "$log" | tr -d '\0' | { grep -a '^paint ' || true; } |
    awk -v t0="$start" -v label="browse $round" '
      { s = s sprintf(" %.3f", $2 - t0) }
      END { print label ":" (s == "" ? " no paint" : s) }'
  xdotool key Escape
  sleep 2
done
