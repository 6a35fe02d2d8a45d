#!/usr/bin/env bash
# Times our pixel-format conversions against libvips, ImageMagick and
# pngquant on the same 6000 x 4000 picture, everything single-threaded.
# One line per operation: our time, the peer's time and peer / ours
# (above 1: we are faster).
#
# Our time is the conversion alone (bench_imagemodel_convert --convert),
# writing its result into newly allocated memory. A peer tool also starts
# and reads its input file, so its time is that of the operation minus that
# of reading the same file without converting it (vips avg, convert info:);
# writing its result to a raw file in the temporary folder stays in, as
# writing new memory stays in ours. pngquant reads only PNG: its time
# includes PNG decoding and encoding. Each time is the best of three runs.
#
# It ends by running every other bench/compare_*.sh on the release
# benchmark programs, so that one command prints all side-by-side lines.
#
# Usage: bench/compare.sh [WIDTH HEIGHT]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
# Every benchmark program, for the other comparison scripts as well.
bench_targets=()
for src in bench/*.cpp; do bench_targets+=("bench_$(basename "$src" .cpp)"); done
cmake --build --preset release --target "${bench_targets[@]}" >/dev/null

ours=build/release/bench/bench_imagemodel_convert
w=${1:-6000}
h=${2:-4000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export VIPS_CONCURRENCY=1 MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1
# The Debian name of ImageMagick's convert, so that no wrapper on PATH
# takes part in the timing.
im=$(command -v convert-im6.q16 || command -v convert)

source bench/peer_timing.sh

echo "preparing a ${w}x${h} picture in $work"
"$ours" --write-picture "$work/pic.ppm" "$w" "$h"
vips copy "$work/pic.ppm" "$work/pic.v"
vips colourspace "$work/pic.v" "$work/pic16.v" rgb16
have_vips_cmyk=1
vips colourspace "$work/pic.v" "$work/cmyk.v" cmyk 2>/dev/null || have_vips_cmyk=0
"$im" "$work/pic.ppm" "$work/pic.miff"
"$im" "$work/pic.ppm" -depth 16 "$work/pic16.miff"
"$im" "$work/pic.ppm" -colorspace CMYK "$work/cmyk.miff"
"$im" "$work/pic.ppm" "$work/pic.png"

vips_read=$(best_of vips avg "$work/pic.v")
vips_read16=$(best_of vips avg "$work/pic16.v")
im_read=$(best_of "$im" "$work/pic.miff" -format %w info:)
im_read16=$(best_of "$im" "$work/pic16.miff" -format %w info:)
im_read_cmyk=$(best_of "$im" "$work/cmyk.miff" -format %w info:)

t() { "$ours" --convert "$1" "$work/pic.ppm"; }

op=rgb24_to_gray8; o=$(t $op)
report $op "vips colourspace b-w" "$o" "$(net "$(best_of vips colourspace "$work/pic.v" "$work/out.v" b-w)" "$vips_read")"
report $op "convert -colorspace Gray" "$o" "$(net "$(best_of "$im" "$work/pic.miff" -colorspace Gray "$work/out.miff")" "$im_read")"

op=rgb24_to_bw_threshold; o=$(t $op)
report $op "convert -threshold 50%" "$o" "$(net "$(best_of "$im" "$work/pic.miff" -colorspace Gray -threshold 50% "$work/out.miff")" "$im_read")"

op=rgb24_to_bw_ordered; o=$(t $op)
report $op "convert -ordered-dither o8x8" "$o" "$(net "$(best_of "$im" "$work/pic.miff" -colorspace Gray -ordered-dither o8x8 "$work/out.miff")" "$im_read")"
report $op "convert -monochrome" "$o" "$(net "$(best_of "$im" "$work/pic.miff" -monochrome "$work/out.miff")" "$im_read")"

for op in rgb24_to_palette_neuquant rgb24_to_palette_mediancut; do
  o=$(t $op)
  report $op "convert -colors 256" "$o" "$(net "$(best_of "$im" "$work/pic.miff" -colors 256 "$work/out.miff")" "$im_read")"
  report $op "pngquant 256 (with PNG I/O)" "$o" "$(best_of pngquant --force --output "$work/out.png" 256 "$work/pic.png")"
done

op=rgb48_to_rgb24; o=$(t $op)
report $op "vips cast uchar --shift" "$o" "$(net "$(best_of vips cast "$work/pic16.v" "$work/out.v" uchar --shift)" "$vips_read16")"
report $op "convert -depth 8" "$o" "$(net "$(best_of "$im" "$work/pic16.miff" -depth 8 "$work/out.miff")" "$im_read16")"

op=cmyk_to_rgb24; o=$(t $op)
if [ "$have_vips_cmyk" = 1 ]; then
  vips_read_cmyk=$(best_of vips avg "$work/cmyk.v")
  report $op "vips colourspace srgb (ICC)" "$o" "$(net "$(best_of vips colourspace "$work/cmyk.v" "$work/out.v" srgb)" "$vips_read_cmyk")"
fi
report $op "convert -colorspace sRGB" "$o" "$(net "$(best_of "$im" "$work/cmyk.miff" -colorspace sRGB "$work/out.miff")" "$im_read_cmyk")"

op=rgb24_to_cielab; o=$(t $op)
report $op "vips colourspace lab" "$o" "$(net "$(best_of vips colourspace "$work/pic.v" "$work/out.v" lab)" "$vips_read")"
report $op "convert -colorspace Lab" "$o" "$(net "$(best_of "$im" "$work/pic.miff" -colorspace Lab "$work/out.miff")" "$im_read")"

# The other comparisons, each on its own work folder.
rm -rf "$work"
status=0
for script in bench/compare_*.sh; do
  echo
  echo "== $(basename "$script")"
  bash "$script" build/release/bench || { echo "$(basename "$script") failed"; status=1; }
done
exit $status
