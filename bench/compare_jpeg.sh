#!/usr/bin/env bash
# Times our JPEG load (full size and 1/8) and save against djpeg/cjpeg,
# libvips and ImageMagick on the same 6000 x 4000 picture (quality 90,
# 4:2:0) and prints ours / theirs. Every tool writes its result to a file
# in a scratch folder, as our load writes into a new picture in memory;
# "decode" compares our load into a picture already allocated with the
# tools decoding to nowhere.
# Usage: bench/compare_jpeg.sh [build folder with bench_jpeg]
set -euo pipefail
dir=${1:-build/release/bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The picture: a fractal plasma (photograph-like detail), written by cjpeg.
convert -size 6000x4000 -seed 7 plasma:fractal "$work/in.ppm"
cjpeg -quality 90 -sample 2x2 -outfile "$work/in.jpg" "$work/in.ppm"

LF_BENCH_JPEG="$work/in.jpg" "$dir/bench_jpeg" --benchmark_format=json --benchmark_min_time=1 >"$work/ours.json"

python3 - "$work" <<'PY'
import json, subprocess, sys, time
work = sys.argv[1]
ours = {b["name"]: b["real_time"] / 1000.0 for b in json.load(open(f"{work}/ours.json"))["benchmarks"]
        if b.get("run_type", "iteration") == "iteration"}
def pick(prefix):
    return next(v for k, v in ours.items() if k.startswith(prefix))
def best(cmd, runs=3):
    t = []
    for _ in range(runs):
        s = time.perf_counter()
        subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        t.append(time.perf_counter() - s)
    return min(t)
i, o = f"{work}/in", f"{work}/out"
work_items = [
    ("load", pick("JpegLoad/scale:1/reuse:0"), {
        "djpeg": f"djpeg -outfile {o}.ppm {i}.jpg",
        "vips": f"vips copy {i}.jpg {o}.v",
        "magick": f"convert {i}.jpg {o}.ppm"}),
    ("decode", pick("JpegLoad/scale:1/reuse:1"), {
        "djpeg": f"djpeg -outfile /dev/null {i}.jpg",
        "vips": f"vips avg {i}.jpg",
        "magick": f"convert {i}.jpg null:"}),
    ("load 1/8", pick("JpegLoad/scale:4"), {
        "djpeg": f"djpeg -scale 1/8 -outfile {o}.ppm {i}.jpg",
        "vips": f"vips copy {i}.jpg[shrink=8] {o}.v",
        "magick": f"convert -define jpeg:size=750x500 {i}.jpg {o}.ppm"}),
    ("save q90", pick("JpegSave"), {
        "cjpeg": f"cjpeg -quality 90 -sample 2x2 -outfile {o}.jpg {i}.ppm",
        "vips": f"vips copy {i}.ppm {o}.jpg[Q=90]",
        "magick": f"convert {i}.ppm -quality 90 -sampling-factor 2x2 {o}.jpg"}),
]
print(f"{'work':<10} {'ours s':>8}  " + "  ".join(f"{n:>16}" for n in ("libjpeg tool", "vips", "magick")))
for name, mine, tools in work_items:
    cells = []
    for tool, cmd in tools.items():
        theirs = best(cmd)
        cells.append(f"{tool} {mine / theirs:5.2f}x".rjust(16))
    print(f"{name:<10} {mine:8.3f}  " + "  ".join(cells))
print("ratios are our time / the tool's time (below 1: we are faster)")
PY
