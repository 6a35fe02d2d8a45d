# What the comparison scripts share (sourced, not run). Every script prints
# the same columns: operation, peer, our seconds, our operation's seconds
# timed inside the same runs, the peer's seconds and ours / peer (below 1:
# we are faster), then what is not the same work. Both sides run as
# processes on the same files (our side is bench_same_work) and are timed
# by paired_time.py: interleaved pairs of an operation and its base work,
# the median of the differences (see bench/README.md).
#
# LF_BENCH_SIZE=WIDTHxHEIGHT sets the picture (default 6000x4000);
# LF_BENCH_ROUNDS the number of pairs (default 5).

bench_src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Every tool single-threaded (by its own option and by the environment),
# ImageMagick through its Debian name so that no wrapper on PATH takes part
# in the timing. Both are commands of several words: leave them unquoted.
export VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
im="$(command -v convert-im6.q16 || command -v convert) -limit thread 1"
vips="vips --vips-concurrency=1"

size=${LF_BENCH_SIZE:-6000x4000}
W=${size%x*}
H=${size#*x}
case "$W$H" in *[!0-9]* | "") echo "LF_BENCH_SIZE must be WIDTHxHEIGHT" >&2; exit 2 ;; esac

# need_driver DIR: our side of every comparison, built by the release preset.
need_driver() {
  ours=$1/bench_same_work
  [ -x "$ours" ] || { echo "missing $ours (cmake --build --preset release builds it)" >&2; exit 1; }
}

# make_work_folder: a scratch folder in memory where there is one, so that
# the disk takes no part; removed on exit.
make_work_folder() {
  local base=/dev/shm
  [ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
  work=$(mktemp -d "$base/lf-compare.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

paired() { python3 "$bench_src/paired_time.py" "$@"; }
header() { paired --header; }
