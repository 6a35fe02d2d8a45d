#!/usr/bin/env bash
# The install step's check that Wine starts a 32-bit Windows program
# (lf_check_wine_32bit in scripts/wine-env.sh), with stand-ins for Wine on
# the PATH: each start of the command interpreter does what the next word of
# the case's plan says ("kill": ends by SIGKILL, as the prefix's wineserver
# ends a program while Wine sets up its session; "hang": waits without
# working; a number: exits with it), and Wine's 32-bit loader answers or
# not. A start that ends without success is tried once more, what was seen
# names how each start ended, and the check warns only where that shows a
# fault: where every start was ended by SIGKILL it says that it could not
# be confirmed.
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
[ "$what" = hang ] && exec sleep 60
exit "$what"
EOF
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/wineserver"
cat >"$scratch/bin/loader32" <<EOF
#!/bin/sh
exit "\$(cat "$scratch/case/loader")"
EOF
chmod +x "$scratch/bin/"*
export PATH="$scratch/bin:$PATH" LF_WINE32_LOADER="$scratch/bin/loader32"

failed=0
# name | exit code of making the prefix | plan of the starts | exit code of
# the 32-bit loader | answer | starts | what was seen | what the check says
# (patterns; the check says nothing where the last is empty)
while IFS='|' read -r name boot plan loader answer starts seen said; do
  case=$scratch/case
  rm -rf "$case"
  mkdir "$case"
  echo "$boot" >"$case/boot"
  echo "$plan" >"$case/plan"
  echo "$loader" >"$case/loader"
  : >"$case/starts"
  # A start that does nothing is given up after 1 s without work.
  out=$(lf_check_wine_32bit "$case" 1)
  got=$?
  why=$(cat "$case/seen" 2>/dev/null)
  got_starts=$(wc -l <"$case/starts")
  if [ "$got" != "$answer" ] || [ "$got_starts" != "$starts" ] || ! [[ $why =~ ^$seen$ ]] ||
    ! [[ $out =~ ^$said$ ]] || { [[ $said != *warning* ]] && [[ $out == *warning* ]]; }; then
    echo "FAILED: $name: answer $got (wanted $answer), $got_starts starts (wanted $starts), seen \"$why\" (wanted /$seen/), said \"$out\" (wanted /$said/)"
    failed=1
  else
    echo "ok: $name"
  fi
done <<'EOF'
starts at once|0|0|0|0|1||
ended by the wineserver while the prefix's first start ends, then starts|0|kill 0|0|0|2||
ended by SIGKILL on both starts|0|kill kill|0|2|2|the 32-bit command interpreter ended after [0-9]+ s \(signal 9\), and on a second start after [0-9]+ s \(signal 9\)|install-deps: note: whether Wine starts a 32-bit Windows program here could not be confirmed: the 32-bit command interpreter ended after .*\(signal 9\).* That is no sign that filter plug-ins cannot run; where one does not start, a filter run will say why\.
ended by SIGKILL, then with an error|0|kill 3|0|1|2|the 32-bit command interpreter ended after [0-9]+ s \(signal 9\), and on a second start after [0-9]+ s \(exit code 3\)|install-deps: warning: Wine did not start a 32-bit Windows program here: .*\(exit code 3\)\. .*a filter run says why\. Wine said:.*
ends with an error on both starts|0|1 3|0|1|2|the 32-bit command interpreter ended after [0-9]+ s \(exit code 1\), and on a second start after [0-9]+ s \(exit code 3\)|install-deps: warning: Wine did not start a 32-bit Windows program here: .*a filter run says why\. Wine said:.*
the 32-bit loader does not start|0|1 1|127|1|2|.*\(exit code 1\)|install-deps: warning: this machine cannot run 32-bit programs .*filter plug-ins will not run\.
a start that does nothing|0|hang|0|1|1|Wine ran for [0-9]+ s and then used no processor time for [0-9]+ s|install-deps: warning: Wine did not start a 32-bit Windows program here: Wine ran for .*a filter run says why\. Wine said:.*
the prefix is not made|2|0|0|1|0|making the prefix ended after [0-9]+ s \(exit code 2\)|install-deps: warning: Wine did not start a 32-bit Windows program here: making the prefix ended .*Wine said:.*
EOF
exit $failed
