#!/usr/bin/env bash
# Times the editor's open of a JPEG up to its first painted frame against
# the decode alone into a buffer that exists already, and prints open /
# decode (goal: within 1.2 on the wall clock).
#
# Our side is one open in a fresh editor (`bench_app_view --open-once`, Qt's
# offscreen platform), as a user's first open meets it: the editor made,
# the file opened, its window painted once; its base is the same run on an
# 8 x 8 JPEG, so that the editor's start-up and window cancel and the
# difference is what the picture's size costs the open: the decode, the
# picture's memory and the first paint. The yardstick is `djpeg` writing
# the picture to /dev/null, the decode into libjpeg's own row buffer with
# nothing kept, less the same on the 8 x 8 file. Beside it, our reader
# alone into a new picture (`bench_app_view --decode-once`, the IO
# component without the editor): ours over it is what the editor adds, it
# over djpeg what the picture's new memory costs. The in-process line is
# ours (the open and the paint, timed inside the same runs) beside our
# reader alone decoding into a picture of that size already allocated
# (`bench_jpeg`'s JpegLoad with reuse).
#
# Usage: [LF_BENCH_SIZE=6000x4000] [LF_BENCH_JPEG=FILE] bash bench/compare_open.sh [build/release/bench]
set -euo pipefail
source "$(dirname "$0")/peer_timing.sh"
dir=${1:-build/release/bench}
view=$dir/bench_app_view
[ -x "$view" ] || { echo "missing $view (cmake --build --preset release builds it)" >&2; exit 1; }
make_work_folder
p=$work

if [ -n "${LF_BENCH_JPEG:-}" ]; then
  cp "$LF_BENCH_JPEG" "$p/in.jpg"
else
  $im -size "${W}x${H}" -seed 7 plasma:fractal "$p/in.ppm"
  cjpeg -quality 90 -sample 2x2 -outfile "$p/in.jpg" "$p/in.ppm"
fi
$im -size 8x8 -seed 7 plasma:fractal "$p/tiny.ppm"
cjpeg -quality 90 -sample 2x2 -outfile "$p/tiny.jpg" "$p/tiny.ppm"

# The goal's clock is the wall clock: an open is a wait, and the new
# picture's pages are brought in on another core while the decoder fills
# them (imagemodel/blockprefault.h), which processor time counts and a
# person does not. djpeg runs on one thread, so its two clocks agree. The
# same pairs timed in processor time follow, for the work done.
header
for clock in wall cpu; do
  LF_BENCH_CLOCK=$clock paired --operation "open to first paint ($clock)" \
    --ours "$view --open-once $p/in.jpg" "$view --open-once $p/tiny.jpg" - \
    --peer "djpeg to /dev/null" "djpeg -outfile /dev/null $p/in.jpg" "djpeg -outfile /dev/null $p/tiny.jpg" - \
      "djpeg keeps no picture: its rows are written and dropped" \
    --peer "our reader alone, new picture" "$view --decode-once $p/in.jpg" "$view --decode-once $p/tiny.jpg" - \
      "no editor, no window; the same new memory"
done

# In process: the reader alone into the picture it decoded into before.
if [ -x "$dir/bench_jpeg" ]; then
  LF_BENCH_JPEG="$p/in.jpg" "$dir/bench_jpeg" --benchmark_format=json --benchmark_min_time=1 \
    --benchmark_filter='JpegLoad/scale:1/reuse:1' >"$p/reader.json"
  python3 - "$p/reader.json" <<'PY'
import json, sys
rows = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
print(f"our reader alone into an existing picture, in process: {rows[0]['cpu_time'] / 1000.0:.4f} s (processor)")
PY
fi
