#!/usr/bin/env bash
# Times the blend operations and the resamplers against libvips and
# ImageMagick doing the same work on the same RGB pictures, everything
# single-threaded, and prints ours / peer (below 1: we are faster); the
# columns are described in bench/peer_timing.sh. Every side reads the same
# PPM files and writes a PPM; its time is the operation's run less the same
# program copying the first picture unchanged, so a blend's figure also
# holds reading the second picture, and a resize's the difference in bytes
# written (a sixteenth, or four times), alike on every side.
#
# Usage: [LF_BENCH_SIZE=2000x1500] bash bench/compare_pixels.sh [build/release/bench]
set -euo pipefail
source "$(dirname "$0")/peer_timing.sh"
need_driver "${1:-build/release/bench}"
make_work_folder
p=$work

# Two noisy pictures, one the mirror of the other.
vips gaussnoise "$p/n.v" "$W" "$H" --mean 128 --sigma 50
vips cast "$p/n.v" "$p/g.v" uchar
vips bandjoin "$p/g.v $p/g.v $p/g.v" "$p/a.v"
vips flip "$p/a.v" "$p/b.v" horizontal
vips copy "$p/a.v" "$p/a.ppm"
vips copy "$p/b.v" "$p/b.ppm"
rm -f "$p"/*.v

base_ours="$ours copy $p/a.ppm $p/base.ppm"
base_vips="$vips copy $p/a.ppm $p/base.ppm"
base_im="$im $p/a.ppm $p/base.ppm"

header
# compare_blend OUR_MODE VIPS_MODE IMAGEMAGICK_MODE: the second picture
# over the first.
compare_blend() {
  paired --operation "blend $2" \
    --ours "$ours blend $p/a.ppm $p/o.ppm $p/b.ppm $1" "$base_ours" - \
    --peer "vips composite2 $2" "$vips composite2 $p/a.ppm $p/b.ppm $p/v.ppm $2" "$base_vips" - \
      "vips blends in float" \
    --peer "convert -compose $3" "$im $p/a.ppm $p/b.ppm -compose $3 -composite $p/m.ppm" "$base_im" - \
      "16-bit samples"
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

# compare_resize LABEL OUR_OP WIDTH HEIGHT VIPS_OPERATION VIPS_ARGUMENTS IMAGEMAGICK_FILTER
compare_resize() {
  paired --operation "$1" \
    --ours "$ours $2 $p/a.ppm $p/o.ppm $3 $4" "$base_ours" - \
    --peer "vips $5 $6" "$vips $5 $p/a.ppm $p/v.ppm $6" "$base_vips" - "" \
    --peer "convert -filter $7 -resize" "$im $p/a.ppm -filter $7 -resize $3x$4! $p/m.ppm" "$base_im" - \
      "16-bit samples"
}
# Reducing, the area resampler (linear and bicubic) averages boxes: beside
# the peers' box averages. Enlarging, every side interpolates.
compare_resize "linear to a quarter (boxes)" resize_linear $((W / 4)) $((H / 4)) shrink "4 4" Box
compare_resize "bicubic to a quarter (boxes)" resize_bicubic $((W / 4)) $((H / 4)) shrink "4 4" Box
compare_resize "linear up x2" resize_linear $((W * 2)) $((H * 2)) resize "2 --kernel linear" Triangle
compare_resize "bicubic up x2" resize_bicubic $((W * 2)) $((H * 2)) resize "2 --kernel cubic" Catrom

# The filtered resampler against the peers' own Lanczos 3: vips by default
# first shrinks by 2 with a box (its reducing gap), with --gap 0 it filters
# the whole way as we do.
paired --operation "Lanczos 3 to a quarter" \
  --ours "$ours resize_filtered $p/a.ppm $p/o.ppm lanczos3 $((W / 4)) $((H / 4))" "$base_ours" - \
  --peer "vips resize 0.25 (gap 2)" "$vips resize $p/a.ppm $p/v.ppm 0.25 --kernel lanczos3" "$base_vips" - \
    "vips shrinks by 2 with a box first: less work" \
  --peer "vips resize 0.25 --gap 0" "$vips resize $p/a.ppm $p/v0.ppm 0.25 --kernel lanczos3 --gap 0" "$base_vips" - "" \
  --peer "convert -filter Lanczos -resize" "$im $p/a.ppm -filter Lanczos -resize $((W / 4))x$((H / 4))! $p/m.ppm" \
    "$base_im" - "16-bit samples"
