#!/usr/bin/env bash
# Times our rotations (an exact quarter turn, the antialiased three shears
# and the bicubic rotation by 17.5 degrees) and our sRGB -> wide-gamut RGB
# ICC transform of a 6000 x 4000 picture against libvips and ImageMagick
# doing the same work on the same picture, everything single-threaded. One
# line per operation and peer: our time, the peer's time and peer / ours
# (above 1: we are faster).
#
# Our time is the operation alone (bench_rotate_icc --time), writing its
# result into newly allocated memory. A peer tool also starts, reads its
# input and writes its output, so its time is that of the operation less
# that of the same tool copying the picture unchanged (vips copy of .v,
# convert of .miff); the rotations by 17.5 degrees write a 1.6 times larger
# picture, which stays in the peer's time. The profiles are written by our
# program with Little CMS (sRGB, and Adobe RGB primaries with gamma 2.2);
# every side uses the perceptual intent. Each time is the best of three.
#
# Usage: bench/compare_rotate_icc.sh [benchmark folder]   (default build/release/bench)
set -euo pipefail
dir=${1:-build/release/bench}
ours=$dir/bench_rotate_icc
[ -x "$ours" ] || { echo "missing $ours (make bench builds it)"; exit 1; }
command -v vips >/dev/null || { echo "missing vips"; exit 1; }
im=$(command -v convert-im6.q16 || command -v convert)

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/lf-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1

source "$(dirname "$0")/peer_timing.sh"

"$ours" --write-picture "$work/pic.ppm"
"$ours" --write-profile srgb "$work/srgb.icc"
"$ours" --write-profile wide "$work/wide.icc"
vips copy "$work/pic.ppm" "$work/pic.v"
"$im" "$work/pic.ppm" "$work/pic.miff"

vips_copy=$(best_of vips copy "$work/pic.v" "$work/out.v")
im_copy=$(best_of "$im" "$work/pic.miff" "$work/out.miff")
vips_op() { net "$(best_of vips "$@")" "$vips_copy"; }
im_op() { net "$(best_of "$im" "$work/pic.miff" "$@" "$work/out.miff")" "$im_copy"; }

# Our positive angles and libvips' turn counter-clockwise, ImageMagick's
# clockwise.
op=rotate_90; o=$("$ours" --time rot90)
report $op "vips rot d90" "$o" "$(vips_op rot "$work/pic.v" "$work/out.v" d90)"
report $op "convert -rotate -90" "$o" "$(im_op -rotate -90)"

op=rotate_17.5_shears_aa; o=$("$ours" --time shears17.5)
report $op "convert -rotate -17.5 (shears)" "$o" "$(im_op -background black -rotate -17.5)"

op=rotate_17.5_bicubic; o=$("$ours" --time bicubic17.5)
report $op "vips rotate --interpolate bicubic" "$o" "$(vips_op rotate "$work/pic.v" "$work/out.v" 17.5 --interpolate bicubic)"
report $op "convert +distort SRT (Catrom)" "$o" \
  "$(im_op -background black -virtual-pixel background -filter Point -interpolate Catrom +distort SRT -17.5)"

op=icc_srgb_to_wide; o=$("$ours" --time icc)
report $op "vips icc_transform" "$o" \
  "$(vips_op icc_transform "$work/pic.v" "$work/out.v" "$work/wide.icc" --input-profile "$work/srgb.icc" --intent perceptual)"
report $op "convert -profile srgb -profile wide" "$o" \
  "$(im_op -intent Perceptual -profile "$work/srgb.icc" -profile "$work/wide.icc")"
