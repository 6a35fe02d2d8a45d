#!/usr/bin/env bash
# Runs each fuzz target for a while over its seed corpus (fuzz/corpus/<name>),
# and over EXTRA/<name> too when a third folder is given (fuzz/seeds.py makes
# one from hostile files).
#
#   fuzz/run.sh BUILD_FUZZ_DIR [SECONDS] [EXTRA_SEEDS_ROOT]
#
# An input that takes longer than FUZZ_TIMEOUT seconds, makes the process
# larger than FUZZ_RSS_MB or asks for more than FUZZ_MALLOC_MB in one
# allocation is a finding, as a crash is: the targets read under a budget of
# 384 MB (fuzz/readerinput.h), so a small input that costs a gigabyte or runs
# for a minute is a bomb the policy missed, not a slow input. Findings are
# kept in FUZZ_FINDINGS (default BUILD_FUZZ_DIR/findings) and listed at the
# end; the script exits 1 when there is one. FUZZ_JOBS targets run at once.
set -euo pipefail
# Undefined behaviour halts a target with its stack (the build makes it fatal too).
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A smaller quarantine than AddressSanitizer's 256 MB, so that freed blocks
# held for use-after-free checks do not count against the memory limit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32}
dir=${1:?fuzz build folder}
seconds=${2:-30}
extra=${3:-}
timeout=${FUZZ_TIMEOUT:-5}
rss_mb=${FUZZ_RSS_MB:-768}
malloc_mb=${FUZZ_MALLOC_MB:-512}
jobs=${FUZZ_JOBS:-1}
findings=${FUZZ_FINDINGS:-$dir/findings}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
targets=("$dir"/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets yet"; exit 0; fi
mkdir -p "$findings"

run_target() {
  local t=$1 name seeds=() work log
  name=$(basename "$t"); name=${name#fuzz_}
  [ -d "$here/corpus/$name" ] && seeds+=("$here/corpus/$name")
  [ -n "$extra" ] && [ -d "$extra/$name" ] && seeds+=("$extra/$name")
  work=$(mktemp -d)
  log="$findings/$name.log"
  echo "== $name for ${seconds}s"
  "$t" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb" \
    -malloc_limit_mb="$malloc_mb" -max_len=1048576 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$work" "${seeds[@]}" >"$log" 2>&1 || true
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^(==[0-9]+== )?ERROR|^SUMMARY" "$log" |
    sed "s/^/   $name: /" || true
  rm -rf "$work"
}

running=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

found=("$findings"/*-{crash,leak,timeout,oom,slow-unit}-*)
if [ ${#found[@]} -gt 0 ]; then
  echo "findings (reproduce: BUILD_FUZZ_DIR/fuzz_<target> FILE):"
  printf '  %s\n' "${found[@]}"
  exit 1
fi
echo "no findings"
