#!/usr/bin/env bash
# Times our pixel-format conversions against libvips, ImageMagick and
# pngquant on the same picture, everything single-threaded, and prints
# ours / peer (below 1: we are faster); the columns are described in
# bench/peer_timing.sh. Every side reads the same file and writes the same
# kind of file; its time is the conversion run less the same program
# copying the input unchanged (its red channel alone for a one-channel
# result; the whole run less start-up for the 256-colour reductions, whose
# PNG encoding depends on the result). The 256-colour reductions also show the
# PSNR of each result against the source (higher: closer), and no side
# dithers (ImageMagick +dither, pngquant --nofs). "16-bit samples" notes
# that ImageMagick (Q16) carries twice our bytes per sample.
#
# It ends by running every other bench/compare_*.sh on the release
# benchmark programs, so that one command prints all side-by-side lines.
#
# Usage: [LF_BENCH_SIZE=2000x1500] bench/compare.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
# Every benchmark program, for the other comparison scripts as well.
bench_targets=()
for src in bench/*.cpp; do bench_targets+=("bench_$(basename "$src" .cpp)"); done
cmake --build --preset release --target "${bench_targets[@]}" >/dev/null

source bench/peer_timing.sh
need_driver build/release/bench
make_work_folder
p=$work

echo "preparing a ${W}x${H} picture in $p"
build/release/bench/bench_imagemodel_convert --write-picture "$p/pic.ppm" "$W" "$H"
$im "$p/pic.ppm" "$p/pic.png"
$im -size 8x8 gradient:'#204060'-'#e0c080' -type TrueColor "$p/tiny.png"
$im "$p/pic.ppm" -depth 16 "$p/pic16.ppm"
$im "$p/pic.ppm" -colorspace CMYK -depth 8 "$p/cmyk.pam"
$im "$p/pic.ppm" -colorspace CMYK -depth 8 -compress none "$p/cmyk.tif"

# The base of each side: the same program copying the input unchanged, or
# for a result of one channel its red channel alone, written as the
# operation writes its result.
base_ours="$ours copy $p/pic.ppm $p/base.ppm"
base_vips="$vips copy $p/pic.ppm $p/base.ppm"
base_im="$im $p/pic.ppm $p/base.ppm"
red_ours="$ours red_as_gray $p/pic.ppm $p/base.pgm"
red_vips="$vips extract_band $p/pic.ppm $p/base.pgm 0"
red_im="$im $p/pic.ppm -channel R -separate $p/base.pgm"

header
paired --operation rgb24_to_gray8 \
  --ours "$ours gray $p/pic.ppm $p/o.pgm" "$red_ours" - \
  --peer "vips colourspace b-w" "$vips colourspace $p/pic.ppm $p/v.pgm b-w" "$red_vips" - \
    "vips goes through linear light (float)" \
  --peer "convert -colorspace Gray" "$im $p/pic.ppm -colorspace Gray $p/m.pgm" "$red_im" - \
    "16-bit samples"

# ImageMagick writes its 1-bit results as 8-bit gray: its PBM writer alone
# takes longer than the operation.
paired --operation rgb24_to_bw_threshold \
  --ours "$ours bw_threshold $p/pic.ppm $p/o.pbm" "$red_ours" - \
  --peer "convert -threshold 50%" "$im $p/pic.ppm -colorspace Gray -threshold 50% $p/m.pgm" "$red_im" - \
    "16-bit samples; ours writes 1 bit a pixel, ImageMagick 8"

paired --operation rgb24_to_bw_ordered \
  --ours "$ours bw_ordered $p/pic.ppm $p/o.pbm" "$red_ours" - \
  --peer "convert -ordered-dither o8x8" "$im $p/pic.ppm -colorspace Gray -ordered-dither o8x8 $p/m.pgm" "$red_im" - \
    "16-bit samples; ours writes 1 bit a pixel, ImageMagick 8"

# The 256-colour reductions: PNG in, palette PNG out, on every side the
# whole run less the same run on an 8 x 8 picture (start-up), as pngquant
# has no plain copy and a PNG encoder's time depends on what it encodes.
for method in neuquant mediancut; do
  op=palette_$method
  paired --operation rgb24_to_$op --source "$p/pic.png" \
    --ours "$ours $op $p/pic.png $p/o_$method.png" "$ours $op $p/tiny.png $p/tiny_o.png" "$p/o_$method.png" \
    --peer "convert +dither -colors 256" \
      "$im $p/pic.png +dither -colors 256 -define png:compression-level=6 PNG8:$p/m.png" \
      "$im $p/tiny.png +dither -colors 256 -define png:compression-level=6 PNG8:$p/tiny_m.png" "$p/m.png" \
      "16-bit samples; PNG decoding and encoding in both" \
    --peer "pngquant --nofs 256" "pngquant --nofs --force --output $p/q.png 256 $p/pic.png" \
      "pngquant --nofs --force --output $p/tiny_q.png 256 $p/tiny.png" "$p/q.png" \
      "PNG decoding and encoding in both"
done

paired --operation rgb48_to_rgb24 \
  --ours "$ours rgb48_to_rgb24 $p/pic16.ppm $p/o.ppm" "$ours copy $p/pic16.ppm $p/base16.ppm" - \
  --peer "vips cast uchar --shift" "$vips cast $p/pic16.ppm $p/v.ppm uchar --shift" \
    "$vips copy $p/pic16.ppm $p/base16.ppm" - "vips truncates, no rounding" \
  --peer "convert -depth 8" "$im $p/pic16.ppm -depth 8 $p/m.ppm" "$im $p/pic16.ppm $p/base16.ppm" - ""

paired --operation cmyk_to_rgb24 \
  --ours "$ours cmyk_to_rgb24 $p/cmyk.pam $p/o.ppm" "$ours copy $p/cmyk.pam $p/base.pam" - \
  --peer "vips colourspace srgb" "$vips colourspace $p/cmyk.tif $p/v.ppm srgb" \
    "$vips extract_band $p/cmyk.tif $p/base_v.ppm 0 --n 3" - \
    "vips reads TIFF (no PAM) and converts through its CMYK ICC profile: far more work" \
  --peer "convert -colorspace sRGB" "$im $p/cmyk.pam -colorspace sRGB $p/m.ppm" "$im $p/cmyk.pam $p/base.pam" - ""

paired --operation rgb24_to_cielab \
  --ours "$ours cielab $p/pic.ppm $p/o.ppm" "$base_ours" - \
  --peer "vips colourspace lab" "$vips colourspace $p/pic.ppm $p/v.v lab" "$vips copy $p/pic.ppm $p/base.v" - \
    "vips writes float Lab (4 times the bytes)" \
  --peer "convert -colorspace Lab" "$im $p/pic.ppm -colorspace Lab $p/m.ppm" "$base_im" - \
    "16-bit samples"

# The other comparisons, each on its own work folder.
rm -rf "$work"
status=0
for script in bench/compare_*.sh; do
  echo
  echo "== $(basename "$script")"
  bash "$script" build/release/bench || { echo "$(basename "$script") failed"; status=1; }
done
exit $status
