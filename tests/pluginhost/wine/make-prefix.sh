#!/usr/bin/env bash
# Creates the Wine prefix the plug-in tests share (once per build folder).
# A prefix counts as made only once the plug-in helper has started in it:
# one made while Wine could not start has its files (system.reg) and still
# does not work, and is made anew.
#
# Where Wine cannot start a 32-bit program here, the Wine tests cannot run:
# under CI (CI=true) that fails this test; elsewhere it is skipped (exit 77)
# with the reason, and so are the tests that need the prefix.
set -euo pipefail
prefix=${1:?prefix folder}
helper=${2:?plug-in helper program}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../../scripts/wine-env.sh
. "$here/../../../scripts/wine-env.sh"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The Wine session this script starts ends with it: left running, it would
# hold the test's output open (run-wine-test.sh fails the test then).
trap 'lf_end_wine_session "$prefix" || true' EXIT

cannot_run() {
  echo "make-prefix: $1" >&2
  if [ "${CI:-}" = true ]; then exit 1; fi
  echo "make-prefix: skipped: the Wine tests cannot run on this machine" >&2
  exit 77
}

why_wine_cannot_run() {
  if ! command -v wine >/dev/null; then
    echo "Wine is not installed (scripts/install-deps.sh installs it)"
  elif [ ! -x /usr/lib/wine/wine ] && ! command -v wine32 >/dev/null; then
    echo "Wine's 32-bit part (package wine32) is missing"
  elif [ -n "$stalled" ]; then
    echo "Wine did not start the plug-in helper: $stalled"
  elif runner=$(lf_32bit_runner); then
    echo "this machine runs 32-bit programs (Wine's loader among them) through $runner, and Wine did not start a 32-bit Windows program there (QEMU_RESERVED_VA=$QEMU_RESERVED_VA)"
  else
    echo "Wine did not start a 32-bit Windows program (does this kernel run 32-bit programs? scripts/install-deps.sh registers qemu-i386 where it does not)"
  fi
}

# The helper with no input says hello (type 100, length 8, "LFPH") and
# quits. It is waited for while Wine works (minutes under emulation on a
# loaded machine); only Wine ending without the hello, or using no processor
# time for minutes, counts as a failure.
stalled=
helper_starts() {
  local out hello pid
  out=$(mktemp)
  wine "$helper" </dev/null >"$out" 2>/dev/null &
  pid=$!
  lf_wait_while_busy "$pid" "$prefix" || true
  stalled=$LF_WAIT_WHY
  hello=$(head -c 12 "$out" | od -An -tx1 | tr -d ' \n')
  rm -f "$out"
  [ "$hello" = 64000000080000004c465048 ]
}

# Written once the helper has started in the prefix: a helper start under
# emulation costs about a minute, and is not repeated for every test run.
started="$prefix/lumaforge-helper-started"
if [ -f "$prefix/system.reg" ]; then
  [ -f "$started" ] && exit 0
  helper_starts && touch "$started" && exit 0
  echo "The Wine prefix $prefix does not start the plug-in helper: making it anew"
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
fi
command -v wine >/dev/null || cannot_run "$(why_wine_cannot_run)"
echo "Creating the Wine prefix $prefix (takes a while the first time, minutes under emulation)"
start=$(date +%s)
# The 64-bit loader makes the prefix: it runs natively even where the 32-bit
# one is emulated.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
"$wine64" wineboot -i || true
wineserver -w || true
[ -f "$prefix/system.reg" ] && helper_starts || cannot_run "$(why_wine_cannot_run)"
touch "$started" "$prefix/lumaforge-prefix"
echo "Wine prefix made in $(($(date +%s) - start)) s"
