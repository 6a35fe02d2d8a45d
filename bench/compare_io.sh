#!/usr/bin/env bash
# Times the IO component beside peers on the same work: load a picture and
# save it again, as PNG at compression level 6 with filter none (as the
# component writes by default) and as BMP, and prints ours / peer (below 1:
# we are faster); the columns are described in bench/peer_timing.sh. Each
# side's time is the whole load and save less the same run on an 8 x 8
# picture (start-up). The files written follow each group.
#
# Our plain save writes the file directly, as the peers do; the editor's
# save (a temporary file, fsync, rename) has a line of its own.
#
# Usage: [LF_BENCH_SIZE=2000x1500] bash bench/compare_io.sh [build/release/bench]
set -euo pipefail
source "$(dirname "$0")/peer_timing.sh"
need_driver "${1:-build/release/bench}"
make_work_folder
p=$work

# The source: gradients with noise, like a photograph.
$im -size "${W}x${H}" gradient:'#204060'-'#e0c080' -attenuate 0.3 +noise Gaussian \
  -depth 8 -define png:compression-level=6 -define png:compression-filter=0 "$p/src.png"
$im "$p/src.png" BMP3:"$p/src.bmp"
$im -size 8x8 gradient:'#204060'-'#e0c080' -depth 8 "$p/tiny.png"
$im "$p/tiny.png" BMP3:"$p/tiny.bmp"

im_png="-define png:compression-level=6 -define png:compression-filter=0"
header
paired --operation "PNG load+save" \
  --ours "$ours copy $p/src.png $p/ours.png" "$ours copy $p/tiny.png $p/t.png" - \
  --peer "vips copy [compression=6,filter=none]" "$vips copy $p/src.png $p/vips.png[compression=6,filter=none]" \
    "$vips copy $p/tiny.png $p/t.png[compression=6,filter=none]" - "" \
  --peer "convert (level 6, filter 0)" "$im $p/src.png $im_png $p/im.png" "$im $p/tiny.png $im_png $p/t.png" - \
    "16-bit samples; its file is smaller (its own zlib and filter choices)" \
  --peer "pngcrush -m 1 -l 6 -f 0 (libpng)" "pngcrush -q -force -m 1 -l 6 -f 0 $p/src.png $p/crush.png" \
    "pngcrush -q -force -m 1 -l 6 -f 0 $p/tiny.png $p/t.png" - \
    "one trial (without -m it tries five); pngcrush recompresses the rows, no pixel format change"
paired --operation "PNG load+save, editor save" \
  --ours "$ours --editor-save copy $p/src.png $p/ours_e.png" "$ours --editor-save copy $p/tiny.png $p/t.png" - \
  --peer "vips copy [compression=6,filter=none]" "$vips copy $p/src.png $p/vips.png[compression=6,filter=none]" \
    "$vips copy $p/tiny.png $p/t.png[compression=6,filter=none]" - \
    "ours writes a temporary file, fsyncs it and renames it; vips writes in place"
echo "    PNG bytes: source $(stat -c %s "$p/src.png"), ours $(stat -c %s "$p/ours.png"), vips $(stat -c %s "$p/vips.png"), ImageMagick $(stat -c %s "$p/im.png"), pngcrush $(stat -c %s "$p/crush.png")"

paired --operation "BMP load+save" \
  --ours "$ours copy $p/src.bmp $p/ours.bmp" "$ours copy $p/tiny.bmp $p/t.bmp" - \
  --peer "convert BMP3:" "$im $p/src.bmp BMP3:$p/im.bmp" "$im $p/tiny.bmp BMP3:$p/t.bmp" - \
    "16-bit samples" \
  --peer "cp (the bytes alone)" "cp $p/src.bmp $p/copy.bmp" "cp $p/tiny.bmp $p/t.bmp" - \
    "a floor, not a peer: no decoding or encoding"
echo "    BMP bytes: source $(stat -c %s "$p/src.bmp"), ours $(stat -c %s "$p/ours.bmp"), ImageMagick $(stat -c %s "$p/im.bmp")"
