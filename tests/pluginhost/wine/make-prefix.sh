#!/usr/bin/env bash
# Creates the Wine prefix the plug-in tests share (once per build folder).
# A prefix counts as made only once Wine has started a 32-bit Windows
# program in it: one made while Wine could not has its files (system.reg)
# and still does not work, and is made anew.
#
# Wine's own set-up of a prefix runs its 32-bit half in a 32-bit Windows
# program (rundll32 in Wine's 32-bit loader), which writes the 32-bit
# system folder (syswow64). Where that program does not start, the set-up
# still ends with success and that folder stays empty: its programs are
# the proof, with no start of our own. A 32-bit start costs a minute or
# more of processor time under emulation, and the tests that use the
# prefix start the plug-in helper in it anyway (and say why where it does
# not start).
#
# Where Wine cannot start a 32-bit program here, the Wine tests cannot run:
# under CI (CI=true) that fails this test; elsewhere it is skipped (exit 77)
# with the reason, and so are the tests that need the prefix.
set -euo pipefail
prefix=${1:?prefix folder}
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
  elif [ -n "$LF_WAIT_WHY" ]; then
    echo "Wine did not make the prefix: $LF_WAIT_WHY"
  elif runner=$(lf_32bit_runner); then
    echo "this machine runs 32-bit programs (Wine's loader among them) through $runner, and Wine did not start a 32-bit Windows program there (QEMU_RESERVED_VA=$QEMU_RESERVED_VA)"
  else
    echo "Wine did not start a 32-bit Windows program (does this kernel run 32-bit programs? scripts/install-deps.sh registers qemu-i386 where it does not)"
  fi
}

# Whether Wine's set-up started its 32-bit program in the prefix (above).
runs_32bit() {
  [ -f "$prefix/system.reg" ] && [ -f "$prefix/drive_c/windows/syswow64/rundll32.exe" ]
}

# Written once the prefix is made: it is not looked at again for every
# test run.
made="$prefix/lumaforge-prefix-made"
if [ -f "$prefix/system.reg" ]; then
  [ -f "$made" ] && exit 0
  runs_32bit && touch "$made" && exit 0
  echo "The Wine prefix $prefix has not run a 32-bit Windows program: making it anew"
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
fi
command -v wine >/dev/null || cannot_run "$(why_wine_cannot_run)"
echo "Creating the Wine prefix $prefix (takes a while the first time, minutes under emulation)"
start=$(date +%s)
# The 64-bit loader makes the prefix: it runs natively even where the 32-bit
# one is emulated. It is waited for while Wine works (minutes under
# emulation on a loaded machine); only Wine using no processor time for
# minutes counts as a failure.
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
"$wine64" wineboot -i &
lf_wait_while_busy $! "$prefix" || true
# The set-up's registry is written when its session ends. A set-up given up
# as stalled leaves its session running: it is ended on the way out.
[ -n "$LF_WAIT_WHY" ] || wineserver -w || true
runs_32bit || cannot_run "$(why_wine_cannot_run)"
touch "$made" "$prefix/lumaforge-prefix"
echo "Wine prefix made in $(($(date +%s) - start)) s"
