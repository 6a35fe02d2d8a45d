#!/usr/bin/env bash
# Runs every benchmark program in the folder given (bench_same_work is the
# comparison scripts' driver, not a benchmark).
set -euo pipefail
dir=${1:?benchmark folder}
shopt -s nullglob
progs=("$dir"/bench_*)
if [ ${#progs[@]} -eq 0 ]; then echo "no benchmark programs yet"; exit 0; fi
for p in "${progs[@]}"; do
  [ -x "$p" ] || continue
  [ "$(basename "$p")" = bench_same_work ] && continue
  echo "== $(basename "$p")"
  "$p" --benchmark_counters_tabular=true
done
