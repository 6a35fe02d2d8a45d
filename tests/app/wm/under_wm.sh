#!/bin/sh
# Runs a test program on a virtual display of its own with openbox managing
# the windows: under_wm.sh PROGRAM [ARGS]. Without Xvfb, openbox or
# xdotool the program's cases are skipped (exit 77), except under CI.
for tool in xvfb-run openbox xdotool xprop; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed: the window-manager tests are skipped"
    [ -n "$CI" ] && exit 1
    exit 77
  fi
done
exec xvfb-run -a -s "-screen 0 1600x1000x24" sh -c '
  openbox >/dev/null 2>&1 &
  wm=$!
  # The window manager is up once it has claimed the screen.
  for i in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  QT_QPA_PLATFORM=xcb "$@"
  rc=$?
  kill $wm 2>/dev/null
  exit $rc
' under_wm "$@"
