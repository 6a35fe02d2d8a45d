#!/usr/bin/env bash
# Times the editor itself on a display, as a user meets it: File > Open of
# a picture typed into the dialog, Image > Negative, then Edit > Undo and
# Edit > Redo by their keys, ROUNDS times. Keys go in through xdotool; the
# editor, started with LF_TRACE_PAINT=1, writes the wall clock at the end
# of every paint of a view (and the time of the load) to the standard
# error. Each line prints the seconds from the key to every paint that
# followed within the wait: the first is the command on screen, the last
# usually the zoom filter's frame. The editor also writes when each key
# press reaches it: the same paints follow counted from there (the time
# before it is xdotool's start and the key's way through the X server).
#
# Needs a running X server with a window manager, e.g.
#   Xvfb :72 -screen 0 1600x1000x24 & DISPLAY=:72 openbox &
#
# Usage: DISPLAY=:72 bash bench/editor_on_display.sh PICTURE [EDITOR] [ROUNDS]
set -euo pipefail
picture=$(realpath "$1")
editor=${2:-build/release/app/lumaforge}
rounds=${3:-2}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
log=$work/stderr

# Sends a key, waits, and prints the paints that followed it.
key() {
  local label=$1 keys=$2 wait=$3 size start
  size=$(stat -c %s "$log")
  start=$(date +%s.%N)
  xdotool key "$keys"
  sleep "$wait"
  tail -c +$((size + 1)) "$log" | tr -d '\0' | grep -a '^paint \|^load \|^key ' |
    awk -v t0="$start" -v label="$label" '
      /^key/ { if (!k) k = $2 }
      /^load/ { load = " (load " $2 " ms)" }
      /^paint/ { s = s sprintf(" %.3f", $2 - t0); if (k) r = r sprintf(" %.3f", $2 - k) }
      END { print label ":" s load (k ? "; from the key in the editor:" r " (key after " sprintf("%.3f", k - t0) ")" : "") }'
}

HOME=$work LF_TRACE_PAINT=1 "$editor" >/dev/null 2>"$log" &
pid=$!
sleep 4
xdotool key ctrl+o
sleep 1.5
xdotool type --delay 5 "$picture"
sleep 0.5
key open Return 4
# Image > Negative: the eleventh entry of the Image menu.
xdotool key alt+i
sleep 0.5
for _ in $(seq 10); do xdotool key Down; done
key negative Return 4
for _ in $(seq "$rounds"); do
  key undo ctrl+z 3
  key redo ctrl+shift+z 3
done
