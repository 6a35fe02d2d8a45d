#!/usr/bin/env bash
# Creates the Wine prefix the plug-in tests share (once per build folder).
set -euo pipefail
prefix=${1:?prefix folder}
[ -f "$prefix/system.reg" ] && exit 0
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
echo "Creating the Wine prefix $prefix (takes a while the first time)"
"$wine64" wineboot -i
wineserver -w || true
test -f "$prefix/system.reg"
