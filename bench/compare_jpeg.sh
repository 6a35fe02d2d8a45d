#!/usr/bin/env bash
# Times our JPEG load (full size and 1/8) and save against djpeg/cjpeg,
# libvips and ImageMagick on the same picture (quality 90, 4:2:0, accurate
# integer DCT everywhere), and prints ours / peer (below 1: we are faster);
# the columns are described in bench/peer_timing.sh.
#
# The process lines: every side reads the same file and writes the same
# kind of file (a PPM from a load, a JPEG from a save); its time is the run
# less the same run on an 8 x 8 picture (start-up). The in-process lines:
# our bench_jpeg against libjpeg-turbo's own harness, tjbench, decoding
# into a buffer already allocated; tjbench encodes into memory, ours into a
# file through the editor's save stream.
#
# Usage: [LF_BENCH_SIZE=2000x1500] bash bench/compare_jpeg.sh [build/release/bench]
set -euo pipefail
source "$(dirname "$0")/peer_timing.sh"
dir=${1:-build/release/bench}
need_driver "$dir"
make_work_folder
p=$work

# The picture: a fractal plasma (photograph-like detail), written by cjpeg.
$im -size "${W}x${H}" -seed 7 plasma:fractal "$p/in.ppm"
$im -size 8x8 -seed 7 plasma:fractal "$p/tiny.ppm"
cjpeg -quality 90 -sample 2x2 -outfile "$p/in.jpg" "$p/in.ppm"
cjpeg -quality 90 -sample 2x2 -outfile "$p/tiny.jpg" "$p/tiny.ppm"

header
paired --operation "load to PPM" \
  --ours "$ours copy $p/in.jpg $p/o.ppm" "$ours copy $p/tiny.jpg $p/t.ppm" - \
  --peer "djpeg" "djpeg -outfile $p/d.ppm $p/in.jpg" "djpeg -outfile $p/t.ppm $p/tiny.jpg" - "" \
  --peer "vips copy" "$vips copy $p/in.jpg $p/v.ppm" "$vips copy $p/tiny.jpg $p/t.ppm" - "" \
  --peer "convert" "$im $p/in.jpg $p/m.ppm" "$im $p/tiny.jpg $p/t.ppm" - "16-bit samples"

# The 1/8 load of the 8 x 8 picture is one pixel: the same start-up.
paired --operation "load 1/8 to PPM" \
  --ours "$ours --jpeg-scale=4 copy $p/in.jpg $p/o8.ppm" "$ours --jpeg-scale=4 copy $p/tiny.jpg $p/t.ppm" - \
  --peer "djpeg -scale 1/8" "djpeg -scale 1/8 -outfile $p/d8.ppm $p/in.jpg" \
    "djpeg -scale 1/8 -outfile $p/t.ppm $p/tiny.jpg" - "" \
  --peer "vips copy [shrink=8]" "$vips copy $p/in.jpg[shrink=8] $p/v8.ppm" "$vips copy $p/tiny.jpg[shrink=8] $p/t.ppm" - "" \
  --peer "convert -define jpeg:size" "$im -define jpeg:size=$((W / 8))x$((H / 8)) $p/in.jpg $p/m8.ppm" \
    "$im -define jpeg:size=1x1 $p/tiny.jpg $p/t.ppm" - \
    "ImageMagick resizes what libjpeg's 1/8 gives to the exact size"

paired --operation "save q90 from PPM" \
  --ours "$ours copy $p/in.ppm $p/o.jpg" "$ours copy $p/tiny.ppm $p/t.jpg" - \
  --peer "cjpeg" "cjpeg -quality 90 -sample 2x2 -outfile $p/c.jpg $p/in.ppm" \
    "cjpeg -quality 90 -sample 2x2 -outfile $p/t.jpg $p/tiny.ppm" - "" \
  --peer "vips copy [Q=90,subsample-mode=on]" "$vips copy $p/in.ppm $p/v.jpg[Q=90,subsample-mode=on]" \
    "$vips copy $p/tiny.ppm $p/t.jpg[Q=90,subsample-mode=on]" - "" \
  --peer "convert -quality 90 -sampling-factor 2x2" "$im $p/in.ppm -quality 90 -sampling-factor 2x2 $p/m.jpg" \
    "$im $p/tiny.ppm -quality 90 -sampling-factor 2x2 $p/t.jpg" - "16-bit samples"
echo "    JPEG bytes: ours $(stat -c %s "$p/o.jpg"), cjpeg $(stat -c %s "$p/c.jpg"), vips $(stat -c %s "$p/v.jpg"), ImageMagick $(stat -c %s "$p/m.jpg")"

# In process: seconds per picture from both harnesses (best run, no pairs).
LF_BENCH_JPEG="$p/in.jpg" "$dir/bench_jpeg" --benchmark_format=json --benchmark_min_time=1 \
  --benchmark_filter='JpegLoad/scale:1/reuse:1|JpegSave' >"$p/ours.json"
tjbench "$p/in.jpg" -benchtime 1 -warmup 0 -nowrite >"$p/tj_decode.txt" 2>&1
tjbench "$p/in.ppm" 90 -subsamp 420 -benchtime 1 -warmup 0 -nowrite >"$p/tj_encode.txt" 2>&1
python3 - "$p" <<'PY'
import json, re, sys
p = sys.argv[1]
ours = {b["name"]: b["real_time"] / 1000.0 for b in json.load(open(f"{p}/ours.json"))["benchmarks"]
        if b.get("run_type", "iteration") == "iteration"}
def ours_s(prefix):
    return next(v for k, v in ours.items() if k.startswith(prefix))
def fps(file, what):
    text = open(file).read()
    m = re.search(what + r"\s+--> Frame rate:\s+([0-9.]+) fps", text)
    return 1.0 / float(m.group(1))
for op, mine, peer, theirs, note in [
        ("decode, in process", ours_s("JpegLoad/scale:1/reuse:1"), "tjbench (libjpeg-turbo)",
         fps(f"{p}/tj_decode.txt", "Decompress"), "both decode to blue-green-red rows"),
        ("encode q90, in process", ours_s("JpegSave"), "tjbench (libjpeg-turbo)",
         fps(f"{p}/tj_encode.txt", "Compress"), "ours writes a file (the editor's stream, not flushed to disk), tjbench to a buffer")]:
    print(f"{op:<34} {peer:<40} {mine:8.4f} {mine:8.4f} {theirs:8.4f} {mine / theirs:9.2f}  {note}")
PY
