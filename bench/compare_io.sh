#!/usr/bin/env bash
# Times the IO component beside peers on the same work: load a 6000 x 4000
# picture and save it again, as PNG at compression level 6 (filter none, as
# the component writes by default) and as BMP. Prints seconds, file sizes
# and our time as a ratio of each peer's.
#
#   bash bench/compare_io.sh [build/release/bench]
set -euo pipefail
dir=${1:-build/release/bench}
ours="$dir/bench_imageio_bmp_png"
[ -x "$ours" ] || { echo "build the benchmarks first (make bench)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The source: gradients with noise, like a photograph.
convert -size 6000x4000 gradient:'#204060'-'#e0c080' -attenuate 0.3 +noise Gaussian \
  -depth 8 -define png:compression-level=6 -define png:compression-filter=0 "$work/src.png"
convert "$work/src.png" BMP3:"$work/src.bmp"

# Best of three wall-clock runs, in seconds.
best() {
  local best_t=""
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s.%N)
    local t
    t=$(echo "$e - $s" | bc -l)
    if [ -z "$best_t" ] || (( $(echo "$t < $best_t" | bc -l) )); then best_t=$t; fi
  done
  printf '%.3f' "$best_t"
}
size() { stat -c %s "$1"; }
row() {  # label, our seconds, peer seconds, our file, peer file
  printf '%-34s ours %7ss  peer %7ss  ratio %5.2f   size ours %10s peer %10s\n' "$1" "$2" "$3" \
    "$(echo "$2 / $3" | bc -l)" "$(size "$4")" "$(size "$5")"
}

t_ours=$(best "$ours" --convert "$work/src.png" "$work/ours.png")
if command -v vips >/dev/null; then
  t_vips=$(best vips copy "$work/src.png" "$work/vips.png[compression=6,filter=none]")
  row "PNG load+save vs libvips" "$t_ours" "$t_vips" "$work/ours.png" "$work/vips.png"
fi
t_im=$(best convert "$work/src.png" -define png:compression-level=6 -define png:compression-filter=0 "$work/im.png")
row "PNG load+save vs ImageMagick" "$t_ours" "$t_im" "$work/ours.png" "$work/im.png"
if command -v pngcrush >/dev/null; then
  t_crush=$(best pngcrush -q -force -l 6 -f 0 "$work/src.png" "$work/crush.png")
  row "PNG load+save vs pngcrush (libpng)" "$t_ours" "$t_crush" "$work/ours.png" "$work/crush.png"
fi

t_ours_bmp=$(best "$ours" --convert "$work/src.bmp" "$work/ours.bmp")
t_im_bmp=$(best convert "$work/src.bmp" BMP3:"$work/im.bmp")
row "BMP load+save vs ImageMagick" "$t_ours_bmp" "$t_im_bmp" "$work/ours.bmp" "$work/im.bmp"
t_cp=$(best cp "$work/src.bmp" "$work/copy.bmp")
row "BMP load+save vs cp (disk speed)" "$t_ours_bmp" "$t_cp" "$work/ours.bmp" "$work/copy.bmp"
