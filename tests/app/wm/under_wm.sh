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
  log=$(mktemp)
  trap "rm -f \"\$log\"" EXIT
  # The window manager is up once it has claimed the screen. On a loaded
  # machine its first start (a font cache to build, say) can take long; one
  # that ended before claiming it is started once more. The tests mean
  # nothing without it: where it cannot run, they are skipped (as the Wine
  # tests are where Wine cannot run), with what openbox said.
  claimed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
  wm=
  for try in 1 2; do
    openbox >>"$log" 2>&1 &
    wm=$!
    for i in $(seq 600); do
      claimed && break
      kill -0 $wm 2>/dev/null || break
      sleep 0.1
    done
    claimed && break
    if kill -0 $wm 2>/dev/null; then
      echo "under_wm: openbox has not claimed the display after 60 s" >&2
      break
    fi
    wait $wm
    echo "under_wm: openbox ended (status $?) before it claimed the display" >&2
    wm=
  done
  if ! claimed; then
    sed "s/^/under_wm: openbox: /" "$log" >&2
    [ -n "$wm" ] && kill $wm 2>/dev/null
    echo "under_wm: no window manager runs on this display: the window-manager tests are skipped" >&2
    exit 77
  fi
  QT_QPA_PLATFORM=xcb "$@"
  rc=$?
  # A window manager that went away during the run explains failed cases.
  if ! kill -0 $wm 2>/dev/null; then
    echo "under_wm: openbox ended during the test program" >&2
    sed "s/^/under_wm: openbox: /" "$log" >&2
  fi
  kill $wm 2>/dev/null
  exit $rc
' under_wm "$@"
