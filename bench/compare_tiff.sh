#!/usr/bin/env bash
# Times TIFF load and save beside libtiff's tiffcp and libvips on the same
# files: a 6000 x 4000 RGB photo with LZW and the horizontal predictor, and
# an A4 page at 600 dpi (4960 x 7016, bilevel) with G4 (T.6) coding. Every
# side reads one file and writes one: a save reads the uncompressed picture
# and writes it coded, a load reads the coded file and writes it
# uncompressed. Each side's time is that run less the same run on an 8 x 8
# picture (start-up); the columns are described in bench/peer_timing.sh.
#
# Our side is bench_tiff --convert (through the IO component, as the editor
# loads and saves); the pictures come from bench_tiff_strip_coders.
#
# Usage: bash bench/compare_tiff.sh [build/release/bench]
set -euo pipefail
source "$(dirname "$0")/peer_timing.sh"
dir=${1:-build/release/bench}
ours=$dir/bench_tiff
for b in "$ours" "$dir/bench_tiff_strip_coders"; do
  [ -x "$b" ] || { echo "missing $b (cmake --build --preset release builds it)" >&2; exit 1; }
done
command -v tiffcp >/dev/null || { echo "tiffcp missing (libtiff-tools)" >&2; exit 1; }
make_work_folder
p=$work

"$dir/bench_tiff_strip_coders" --write-tiffs "$p"
tiffcp -c lzw:2 "$p/photo.tif" "$p/lzw.tif"
tiffcp -c g4 "$p/page.tif" "$p/g4.tif"
$im -size 8x8 gradient: -depth 8 -type TrueColor -compress none "$p/tiny.tif"
$im -size 8x8 pattern:checkerboard -type bilevel -depth 1 -compress none "$p/tinypage.tif"
tiffcp -c lzw:2 "$p/tiny.tif" "$p/tinylzw.tif"
tiffcp -c g4 "$p/tinypage.tif" "$p/tinyg4.tif"

header
paired --operation "TIFF LZW+predictor save" \
  --ours "$ours --convert $p/photo.tif $p/ours_lzw.tif 5" "$ours --convert $p/tiny.tif $p/t.tif 5" - \
  --peer "tiffcp -c lzw:2" "tiffcp -c lzw:2 $p/photo.tif $p/cp_lzw.tif" "tiffcp -c lzw:2 $p/tiny.tif $p/t.tif" - "" \
  --peer "vips tiffsave lzw, predictor" \
    "$vips copy $p/photo.tif $p/vips_lzw.tif[compression=lzw,predictor=horizontal]" \
    "$vips copy $p/tiny.tif $p/t.tif[compression=lzw,predictor=horizontal]" - ""
paired --operation "TIFF LZW+predictor load" \
  --ours "$ours --convert $p/lzw.tif $p/ours_plain.tif 0" "$ours --convert $p/tinylzw.tif $p/t.tif 0" - \
  --peer "tiffcp -c none" "tiffcp -c none $p/lzw.tif $p/cp_plain.tif" "tiffcp -c none $p/tinylzw.tif $p/t.tif" - "" \
  --peer "vips tiffload" "$vips copy $p/lzw.tif $p/vips_plain.tif" "$vips copy $p/tinylzw.tif $p/t.tif" - ""
echo "    LZW bytes: ours $(stat -c %s "$p/ours_lzw.tif"), tiffcp $(stat -c %s "$p/cp_lzw.tif"), vips $(stat -c %s "$p/vips_lzw.tif")"
paired --operation "TIFF G4 save" \
  --ours "$ours --convert $p/page.tif $p/ours_g4.tif 4" "$ours --convert $p/tinypage.tif $p/t.tif 4" - \
  --peer "tiffcp -c g4" "tiffcp -c g4 $p/page.tif $p/cp_g4.tif" "tiffcp -c g4 $p/tinypage.tif $p/t.tif" - ""
paired --operation "TIFF G4 load" \
  --ours "$ours --convert $p/g4.tif $p/ours_page.tif 0" "$ours --convert $p/tinyg4.tif $p/t.tif 0" - \
  --peer "tiffcp -c none" "tiffcp -c none $p/g4.tif $p/cp_page.tif" "tiffcp -c none $p/tinyg4.tif $p/t.tif" - ""
echo "    G4 bytes: ours $(stat -c %s "$p/ours_g4.tif"), tiffcp $(stat -c %s "$p/cp_g4.tif")"
