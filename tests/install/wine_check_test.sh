#!/usr/bin/env bash
# The install step's check that Wine starts a 32-bit Windows program
# (lf_wine_starts_32bit in scripts/wine-env.sh), with stand-ins for Wine on
# the PATH: each start of the command interpreter does what the next word of
# the case's plan says ("kill": ends by SIGKILL, as the prefix's wineserver
# ends a program while Wine finishes the prefix's first start; a number:
# exits with it). A start that ends without success is tried once more, and
# what was seen names how each start ended.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/wine-env.sh
. "$here/../../scripts/wine-env.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
cat >"$scratch/bin/wine64" <<'EOF'
#!/bin/sh
[ "$1" = wineboot ] || exit 99
mkdir -p "$WINEPREFIX"
exit "$(cat "$WINEPREFIX/../boot")"
EOF
cat >"$scratch/bin/wine" <<'EOF'
#!/bin/bash
echo start >>"$WINEPREFIX/../starts"
set -- $(cat "$WINEPREFIX/../plan")
n=$(wc -l <"$WINEPREFIX/../starts")
what=${!n:-0}
[ "$what" = kill ] && kill -KILL $$
exit "$what"
EOF
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/wineserver"
chmod +x "$scratch/bin/"*
export PATH="$scratch/bin:$PATH"

failed=0
# name | exit code of making the prefix | plan of the starts | answer | starts | what was seen (a pattern)
while IFS='|' read -r name boot plan answer starts seen; do
  case=$scratch/case
  rm -rf "$case"
  mkdir "$case"
  echo "$boot" >"$case/boot"
  echo "$plan" >"$case/plan"
  : >"$case/starts"
  (lf_wine_starts_32bit "$case/prefix" >/dev/null 2>&1 && echo "0|" || echo "1|$LF_WAIT_WHY") >"$case/answer"
  IFS='|' read -r got why <"$case/answer"
  got_starts=$(wc -l <"$case/starts")
  if [ "$got" != "$answer" ] || [ "$got_starts" != "$starts" ] || ! [[ $why =~ ^$seen$ ]]; then
    echo "FAILED: $name: answer $got (wanted $answer), $got_starts starts (wanted $starts), seen \"$why\" (wanted /$seen/)"
    failed=1
  else
    echo "ok: $name"
  fi
done <<'EOF'
starts at once|0|0|0|1|
ended by the wineserver while the prefix's first start ends, then starts|0|kill 0|0|2|
ended by SIGKILL on both starts|0|kill kill|1|2|the 32-bit command interpreter ended after [0-9]+ s \(signal 9\), and on a second start after [0-9]+ s \(signal 9\)
ends with an error on both starts|0|1 3|1|2|the 32-bit command interpreter ended after [0-9]+ s \(exit code 1\), and on a second start after [0-9]+ s \(exit code 3\)
the prefix is not made|2|0|1|0|making the prefix ended after [0-9]+ s \(exit code 2\)
EOF
exit $failed
