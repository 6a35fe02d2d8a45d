#!/usr/bin/env bash
# Runs each fuzz target for a while over its seed corpus (fuzz/corpus/<name>).
set -euo pipefail
# Undefined behaviour halts a target with its stack (the build makes it fatal too).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
dir=${1:?fuzz build folder}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
targets=("$dir"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets yet"; exit 0; fi
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t"); name=${name#fuzz_}
  seeds="$here/corpus/$name"
  work=$(mktemp -d)
  echo "== $name for ${seconds}s"
  if [ -d "$seeds" ]; then
    "$t" -max_total_time="$seconds" -print_final_stats=1 "$work" "$seeds"
  else
    "$t" -max_total_time="$seconds" -print_final_stats=1 "$work"
  fi
  rm -rf "$work"
done
