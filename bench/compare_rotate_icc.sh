#!/usr/bin/env bash
# Times our rotations (an exact quarter turn, the antialiased three shears
# and the bicubic rotation by 17.5 degrees) and our sRGB -> wide-gamut RGB
# ICC transform against libvips and ImageMagick doing the same work on the
# same picture, everything single-threaded, and prints ours / peer (below
# 1: we are faster); the columns are described in bench/peer_timing.sh.
#
# Every side reads the same PPM file (libvips' fastest input for
# rotations: it reads a .v file or a PNG far more slowly here) and writes a
# PPM; its time is the operation's run less the same program copying the
# picture unchanged, so the rotations by 17.5 degrees also hold writing a
# 1.6 times larger picture, alike on every side. The profiles are written
# by bench_rotate_icc with Little CMS (sRGB, and Adobe RGB primaries with
# gamma 2.2); every side uses the perceptual intent.
#
# Usage: [LF_BENCH_SIZE=2000x1500] bash bench/compare_rotate_icc.sh [build/release/bench]
set -euo pipefail
source "$(dirname "$0")/peer_timing.sh"
dir=${1:-build/release/bench}
need_driver "$dir"
make_work_folder
p=$work

"$dir/bench_imagemodel_convert" --write-picture "$p/pic.ppm" "$W" "$H"
"$dir/bench_rotate_icc" --write-profile srgb "$p/srgb.icc"
"$dir/bench_rotate_icc" --write-profile wide "$p/wide.icc"

base_ours="$ours copy $p/pic.ppm $p/base.ppm"
base_vips="$vips copy $p/pic.ppm $p/base.ppm"
base_im="$im $p/pic.ppm $p/base.ppm"

# Our positive angles and libvips' turn counter-clockwise, ImageMagick's
# clockwise.
header
paired --operation "rotate 90" \
  --ours "$ours rot90 $p/pic.ppm $p/o.ppm" "$base_ours" - \
  --peer "vips rot d90" "$vips rot $p/pic.ppm $p/v.ppm d90" "$base_vips" - "" \
  --peer "convert -rotate -90" "$im $p/pic.ppm -rotate -90 $p/m.ppm" "$base_im" - "16-bit samples"
paired --operation "rotate 17.5, shears, antialiased" \
  --ours "$ours shears17.5 $p/pic.ppm $p/o.ppm" "$base_ours" - \
  --peer "convert -rotate -17.5 (shears)" "$im $p/pic.ppm -background black -rotate -17.5 $p/m.ppm" "$base_im" - \
    "16-bit samples"
paired --operation "rotate 17.5, bicubic" \
  --ours "$ours bicubic17.5 $p/pic.ppm $p/o.ppm" "$base_ours" - \
  --peer "vips rotate --interpolate bicubic" "$vips rotate $p/pic.ppm $p/v.ppm 17.5 --interpolate bicubic" \
    "$base_vips" - "" \
  --peer "convert +distort SRT (Catrom)" \
    "$im $p/pic.ppm -background black -virtual-pixel background -filter Point -interpolate Catrom +distort SRT -17.5 $p/m.ppm" \
    "$base_im" - "16-bit samples"
paired --operation "ICC sRGB to wide gamut" \
  --ours "$ours icc $p/pic.ppm $p/o.ppm $p/srgb.icc $p/wide.icc" "$base_ours" - \
  --peer "vips icc_transform" \
    "$vips icc_transform $p/pic.ppm $p/v.ppm $p/wide.icc --input-profile $p/srgb.icc --intent perceptual" "$base_vips" - \
    "" \
  --peer "convert -profile srgb -profile wide" \
    "$im $p/pic.ppm -intent Perceptual -profile $p/srgb.icc -profile $p/wide.icc $p/m.ppm" "$base_im" - \
    "16-bit samples"
