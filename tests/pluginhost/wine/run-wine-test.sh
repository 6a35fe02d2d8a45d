#!/usr/bin/env bash
# Runs a Wine test program: run-wine-test.sh PREFIX PROGRAM [ARGS], on the
# display its caller gives it (inside xvfb-run), and fails the test when a
# Wine process of the test prefix PREFIX outlives the program. Each program
# ends the Wine session of its prefix itself before it exits, while its
# display is still there: a session left running (a wineserver, the
# prefix's services, its desktop window whose display has gone) holds the
# test's output open, and CTest waits for it to the test's timeout. Those
# left over are named and ended here, before the display goes away.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/wine-env.sh
. "$here/../../../scripts/wine-env.sh"
prefix=${1:?prefix folder}
shift
"$@"
rc=$?
left=$(lf_wine_pids "$prefix")
if [ -n "$left" ]; then
  echo "run-wine-test: Wine processes of the test prefix $prefix outlived the test program ${1##*/}:" >&2
  # shellcheck disable=SC2086
  ps -o pid=,args= -p "$(echo $left | tr ' ' ,)" >&2
  lf_end_wine_session "$prefix" || echo "run-wine-test: and could not be ended" >&2
  rc=1
fi
exit $rc
