#!/usr/bin/env bash
# Times the processing operations against the same work done by libvips
# (single-threaded) and ImageMagick (one thread) on a 6000 x 4000 RGB
# picture, and prints peer time / our time (above 1: we are faster).
#
# Our times come from the benchmark programs (in memory, no file IO). The
# peers' times are wall-clock runs of their command-line tools less a run of
# the same tool that only copies the picture (start-up, reading, writing);
# libvips reads and writes its own .v format, ImageMagick binary PPM.
#
# Usage: bench/compare_processing.sh [benchmark folder]   (default build/release/bench)
set -euo pipefail
dir=${1:-build/release/bench}
ops="$dir/bench_processing_ops"
pix="$dir/bench_processing_pixels"
for tool in vips convert python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done
[ -x "$ops" ] || { echo "missing $ops (make bench builds it)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VIPS_CONCURRENCY=1 OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1

# The pictures: smooth gradients with some texture, two of them for the
# compositions.
convert -size 6000x4000 gradient:'#204080-#e0c040' -attenuate 0.3 +noise Uniform -depth 8 "$work/a.ppm"
convert -size 6000x4000 gradient:'#f0a020-#3060c0' -depth 8 "$work/b.ppm"
vips copy "$work/a.ppm" "$work/a.v"
vips copy "$work/b.ppm" "$work/b.v"

# Seconds of the best of three runs of a command, less the best run of the
# same tool's plain copy of the picture (start-up, reading and writing), so
# that what is compared is the operation itself. "-" when the tool fails.
best_raw() {
  python3 - "$@" <<'EOF'
import subprocess, sys, time
best = None
for _ in range(3):
    t = time.perf_counter()
    if subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        print("-")
        sys.exit(0)
    t = time.perf_counter() - t
    best = t if best is None or t < best else best
print(f"{best:.4f}")
EOF
}
vips_base=$(best_raw vips copy "$work/a.v" "$work/base.v")
magick_base=$(best_raw convert "$work/a.ppm" "$work/base.ppm")
best() {
  local t base
  t=$(best_raw "$@")
  case $1 in vips) base=$vips_base ;; *) base=$magick_base ;; esac
  python3 -c 'import sys; t, b = sys.argv[1], sys.argv[2]; print("-" if t == "-" else f"{max(float(t) - float(b), 0.0005):.4f}")' "$t" "$base"
}

# Milliseconds of one of our benchmarks (real time).
ours() {
  local prog=$1 filter=$2
  [ -x "$prog" ] || { echo "nan"; return; }
  "$prog" --benchmark_filter="^${filter}\$" --benchmark_format=json --benchmark_min_time=0.5 2>/dev/null |
    python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"]; print(b[0]["real_time"] if b else "nan")'
}

echo "plain copy: libvips ${vips_base} s, ImageMagick ${magick_base} s (subtracted below)"
printf '%-34s %10s %12s %8s %12s %8s\n' operation "ours ms" "libvips ms" ratio "magick ms" ratio
row() {
  local name=$1 our=$2 vipst=$3 magickt=$4
  python3 - "$name" "$our" "$vipst" "$magickt" <<'EOF'
import sys
name, our, v, m = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
def cell(t):
    if t == "-": return ("-", "-")
    ms = float(t) * 1000
    return (f"{ms:.1f}", f"{ms / our:.2f}" if our == our and our > 0 else "-")
vm, vr = cell(v)
mm, mr = cell(m)
print(f"{name:<34} {our:10.1f} {vm:>12} {vr:>8} {mm:>12} {mr:>8}")
EOF
}

o=$work/out
row "brightness/contrast/saturation" "$(ours "$ops" 'BM_BrightnessContrastSaturation/0/real_time')" \
  "$(best vips linear "$work/a.v" "$o.v" "1.2 1.2 1.2" "10 10 10" --uchar)" \
  "$(best convert "$work/a.ppm" -brightness-contrast 10x20 "$o.ppm")"
row "gamma" "$(ours "$ops" 'BM_Gamma/0/real_time')" \
  "$(best vips gamma "$work/a.v" "$o.v" --exponent 1.8)" \
  "$(best convert "$work/a.ppm" -gamma 1.8 "$o.ppm")"
row "negative" "$(ours "$ops" 'BM_Negative/0/real_time')" \
  "$(best vips invert "$work/a.v" "$o.v")" \
  "$(best convert "$work/a.ppm" -negate "$o.ppm")"
row "convert to gray" "$(ours "$ops" 'BM_ConvertToGray/0/real_time')" \
  "$(best vips colourspace "$work/a.v" "$o.v" b-w)" \
  "$(best convert "$work/a.ppm" -colorspace Gray "$o.ppm")"
row "hue shift" "$(ours "$ops" 'BM_Hue/0/real_time')" \
  "-" \
  "$(best convert "$work/a.ppm" -modulate 100,100,116.7 "$o.ppm")"
row "gamma + undo snapshot" "$(ours "$ops" 'BM_Gamma/1/real_time')" "-" "-"
row "compose two layers (over, 63%)" "$(ours "$ops" 'BM_ComposeLayers/0/real_time')" \
  "$(best vips composite2 "$work/a.v" "$work/b.v" "$o.v" over)" \
  "$(best convert "$work/a.ppm" "$work/b.ppm" -compose over -composite "$o.ppm")"
row "compose two layers (multiply)" "$(ours "$ops" 'BM_ComposeLayers/4/real_time')" \
  "$(best vips composite2 "$work/a.v" "$work/b.v" "$o.v" multiply)" \
  "$(best convert "$work/a.ppm" "$work/b.ppm" -compose multiply -composite "$o.ppm")"
row "compose two layers (screen)" "$(ours "$ops" 'BM_ComposeLayers/11/real_time')" \
  "$(best vips composite2 "$work/a.v" "$work/b.v" "$o.v" screen)" \
  "$(best convert "$work/a.ppm" "$work/b.ppm" -compose screen -composite "$o.ppm")"
row "resize to 1500x1000 (fast linear)" "$(ours "$pix" 'BM_Resample/method:0/w:1500/h:1000')" \
  "$(best vips resize "$work/a.v" "$o.v" 0.25 --kernel linear)" \
  "$(best convert "$work/a.ppm" -filter Triangle -resize 1500x1000 "$o.ppm")"
row "resize to 1500x1000 (bicubic)" "$(ours "$pix" 'BM_Resample/method:1/w:1500/h:1000')" \
  "$(best vips resize "$work/a.v" "$o.v" 0.25 --kernel cubic)" \
  "$(best convert "$work/a.ppm" -filter Catrom -resize 1500x1000 "$o.ppm")"
row "resize x2 (bicubic)" "$(ours "$pix" 'BM_Resample/method:1/w:12000/h:8000')" \
  "$(best vips resize "$work/a.v" "$o.v" 2 --kernel cubic)" \
  "$(best convert "$work/a.ppm" -filter Catrom -resize 12000x8000 "$o.ppm")"
