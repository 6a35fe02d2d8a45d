#!/usr/bin/env bash
# Times the blend compositions and resamplers of bench_processing_pixels
# against libvips (single-threaded) and ImageMagick doing the same work on
# the same 6000 x 4000 RGB picture, and prints ours / peer ratios (below 1:
# we are faster). The peers' times include starting the program and
# writing the result to memory-backed storage, so small ratios are
# flattering to them only by that much.
#   bench/compare_pixels.sh build/release/bench
set -euo pipefail
dir=${1:?benchmark folder}
ours=$dir/bench_processing_pixels
[ -x "$ours" ] || { echo "no $ours: build the release preset first"; exit 1; }
command -v vips >/dev/null || { echo "vips not installed"; exit 1; }
magick=$(command -v magick || command -v convert || true)

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/lf-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

export VIPS_CONCURRENCY=1
export MAGICK_THREAD_LIMIT=1
# Two noisy pictures, one the mirror of the other.
vips gaussnoise "$work/n.v" 6000 4000 --mean 128 --sigma 50
vips cast "$work/n.v" "$work/g.v" uchar
vips bandjoin "$work/g.v $work/g.v $work/g.v" "$work/a.v"
vips flip "$work/a.v" "$work/b.v" horizontal
vips copy "$work/a.v" "$work/a.ppm"
vips copy "$work/b.v" "$work/b.ppm"

# Milliseconds of the fastest of three runs of a command.
ms() {
  local best=
  for _ in 1 2 3; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "n/a"; return; }
    end=$(date +%s%N)
    local t=$(((end - start) / 1000000))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}

# Our time in milliseconds for one benchmark name.
declare -A our
while IFS=, read -r name _ real _; do
  name=${name//\"/}
  our[$name]=$real
done < <("$ours" --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null | grep '^"BM_')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == "n/a" || b == 0 || a == "") print "-"; else printf "%.2f", a / b }'; }
printf '%-28s %10s %10s %10s %8s %8s\n' operation ours_ms vips_ms magick_ms /vips /magick

compare_blend() {
  local op=$1 vipsmode=$2 immode=$3
  local o=${our["BM_ComposeBlend/$op"]:-}
  local v m=n/a
  v=$(ms vips composite2 "$work/a.v" "$work/b.v" "$work/o.v" "$vipsmode")
  [ -n "$magick" ] && m=$(ms "$magick" "$work/a.ppm" "$work/b.ppm" -compose "$immode" -composite "$work/o.ppm")
  printf '%-28s %10.1f %10s %10s %8s %8s\n' "blend $vipsmode" "${o:-0}" "$v" "$m" "$(ratio "$o" "$v")" "$(ratio "$o" "$m")"
}
compare_blend 1 add Plus
compare_blend 2 difference Difference
compare_blend 4 multiply Multiply
compare_blend 8 lighten Lighten
compare_blend 9 darken Darken
compare_blend 11 screen Screen
compare_blend 13 exclusion Exclusion
compare_blend 14 overlay Overlay
compare_blend 15 hard-light HardLight
compare_blend 16 soft-light SoftLight
compare_blend 18 colour-dodge ColorDodge
compare_blend 19 colour-burn ColorBurn

compare_resize() {
  local name=$1 ourname=$2 scale=$3 kernel=$4 filter=$5 geometry=$6
  local o=${our[$ourname]:-}
  local v m=n/a
  v=$(ms vips resize "$work/a.v" "$work/o.v" "$scale" --kernel "$kernel")
  [ -n "$magick" ] && m=$(ms "$magick" "$work/a.ppm" -filter "$filter" -resize "$geometry" "$work/o.ppm")
  printf '%-28s %10.1f %10s %10s %8s %8s\n' "$name" "${o:-0}" "$v" "$m" "$(ratio "$o" "$v")" "$(ratio "$o" "$m")"
}
compare_resize "linear to 1500x1000" "BM_Resample/method:0/w:1500/h:1000" 0.25 linear Triangle '1500x1000!'
compare_resize "linear up x2" "BM_Resample/method:0/w:12000/h:8000" 2 linear Triangle '12000x8000!'
compare_resize "bicubic to 1500x1000" "BM_Resample/method:1/w:1500/h:1000" 0.25 cubic Catrom '1500x1000!'
compare_resize "bicubic up x2" "BM_Resample/method:1/w:12000/h:8000" 2 cubic Catrom '12000x8000!'
