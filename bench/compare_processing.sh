#!/usr/bin/env bash
# Times the processing operations (through the editor's operation frame,
# no undo snapshot) against libvips and ImageMagick doing the nearest work
# they have on the same RGB picture, everything single-threaded, and prints
# ours / peer (below 1: we are faster); the columns are described in
# bench/peer_timing.sh. Every side reads the same PPM file and writes a
# PPM; its time is the operation's run less the same program copying the
# picture unchanged, so a composition's figure also holds reading the
# second picture, alike on every side. The resamplers are in
# compare_pixels.sh.
#
# Usage: [LF_BENCH_SIZE=2000x1500] bash bench/compare_processing.sh [build/release/bench]
set -euo pipefail
source "$(dirname "$0")/peer_timing.sh"
need_driver "${1:-build/release/bench}"
make_work_folder
p=$work

# The pictures: smooth gradients with some texture, two of them for the
# compositions; vips' upper layer carries the 63% opacity as alpha.
$im -size "${W}x${H}" gradient:'#204080-#e0c040' -attenuate 0.3 +noise Uniform -depth 8 "$p/a.ppm"
$im -size "${W}x${H}" gradient:'#f0a020-#3060c0' -depth 8 "$p/b.ppm"
vips bandjoin_const "$p/b.ppm" "$p/b160.v" 160

base_ours="$ours copy $p/a.ppm $p/base.ppm"
base_vips="$vips copy $p/a.ppm $p/base.ppm"
base_im="$im $p/a.ppm $p/base.ppm"

header
paired --operation "brightness/contrast/saturation" \
  --ours "$ours brightness_contrast_saturation $p/a.ppm $p/o.ppm" "$base_ours" - \
  --peer "vips linear 1.2 10" "$vips linear $p/a.ppm $p/v.ppm '1.2 1.2 1.2' '10 10 10' --uchar" "$base_vips" - \
    "a straight line per sample: no saturation, another formula" \
  --peer "convert -brightness-contrast 10x20" "$im $p/a.ppm -brightness-contrast 10x20 $p/m.ppm" "$base_im" - \
    "no saturation, another formula; 16-bit samples"
paired --operation "gamma 1.8" \
  --ours "$ours gamma $p/a.ppm $p/o.ppm" "$base_ours" - \
  --peer "vips gamma --exponent 1.8" "$vips gamma $p/a.ppm $p/v.ppm --exponent 1.8" "$base_vips" - \
    "vips computes in float" \
  --peer "convert -gamma 1.8" "$im $p/a.ppm -gamma 1.8 $p/m.ppm" "$base_im" - "16-bit samples"
paired --operation "negative" \
  --ours "$ours negative $p/a.ppm $p/o.ppm" "$base_ours" - \
  --peer "vips invert" "$vips invert $p/a.ppm $p/v.ppm" "$base_vips" - "" \
  --peer "convert -negate" "$im $p/a.ppm -negate $p/m.ppm" "$base_im" - "16-bit samples"
paired --operation "convert to gray (kept RGB)" \
  --ours "$ours proc_gray $p/a.ppm $p/o.ppm" "$base_ours" - \
  --peer "vips colourspace b-w" "$vips colourspace $p/a.ppm $p/v.pgm b-w" "$base_vips" - \
    "vips goes through linear light and writes one channel" \
  --peer "convert -colorspace Gray" "$im $p/a.ppm -colorspace Gray -type TrueColor $p/m.ppm" "$base_im" - \
    "16-bit samples"
paired --operation "hue shift 30 degrees" \
  --ours "$ours hue $p/a.ppm $p/o.ppm" "$base_ours" - \
  --peer "convert -modulate 100,100,116.7" "$im $p/a.ppm -modulate 100,100,116.7 $p/m.ppm" "$base_im" - \
    "HSL in 16-bit samples"
paired --operation "compose two layers (normal, 63%)" \
  --ours "$ours compose $p/a.ppm $p/o.ppm $p/b.ppm 0" "$base_ours" - \
  --peer "vips composite2 over" "$vips composite2 $p/a.ppm $p/b160.v $p/v.ppm over" "$base_vips" - \
    "the opacity as alpha in a .v file; vips blends in float" \
  --peer "convert -compose dissolve 63" \
    "$im $p/a.ppm $p/b.ppm -compose dissolve -define compose:args=63 -composite $p/m.ppm" "$base_im" - \
    "16-bit samples"
for mode in multiply screen; do
  case $mode in multiply) ours_mode=4 im_mode=Multiply ;; screen) ours_mode=11 im_mode=Screen ;; esac
  paired --operation "compose two layers ($mode, 63%)" \
    --ours "$ours compose $p/a.ppm $p/o.ppm $p/b.ppm $ours_mode" "$base_ours" - \
    --peer "vips composite2 $mode" "$vips composite2 $p/a.ppm $p/b160.v $p/v.ppm $mode" "$base_vips" - \
      "the opacity as alpha in a .v file; vips blends in float" \
    --peer "convert -compose $im_mode" "$im $p/a.ppm $p/b.ppm -compose $im_mode -composite $p/m.ppm" "$base_im" - \
      "at full opacity (no weighting); 16-bit samples"
done
# The neighbourhood filters. Our gaussian keeps every tap whose 16.16 weight
# is not 0 (19 taps at sigma 2, 83 at sigma 10). `vips gaussblur` cuts its
# kernel where it falls below --min-ampl, which it takes no lower than 0.001
# (15 and 75 taps; a lower value is refused with a warning and the default
# 0.2 is used: 7 and 35 taps), and rounds the weights of its integer kernel
# to twentieths, which drops the outer taps. So vips is given our kernel
# itself: the same 16.16 weights as a separable integer matrix (scale
# 65536) for `vips convsep`, the convolution `vips gaussblur` runs.
gauss_matrix() {  # SIGMA FILE: our blur's kernel as a vips matrix file
  python3 - "$1" "$2" <<'PY'
import math, sys
radius, out = float(sys.argv[1]), sys.argv[2]
most = 100  # the longest kernel our blur makes, each side
v = [math.exp(-((i / radius) ** 2) / 2) for i in range(-most, most + 1)]
total = sum(v)
w = [round(x * 65536 / total) for x in v]  # round half to even, as nearbyint
size = most
while size > 1 and w[most + size] == 0 and w[most - size] == 0:
    size -= 1
taps = w[most - size:most + size + 1]
with open(out, "w") as f:
    f.write(f"{len(taps)} 1 65536 0\n" + " ".join(map(str, taps)) + "\n")
PY
}
for sigma in 2 10; do
  gauss_matrix "$sigma" "$p/gauss$sigma.mat"
  taps=$(cut -d' ' -f1 "$p/gauss$sigma.mat" | head -1)
  paired --operation "gaussian blur, sigma $sigma" \
    --ours "$ours blur $p/a.ppm $p/o.ppm $sigma" "$base_ours" - \
    --peer "vips convsep (our $taps taps)" \
      "$vips convsep $p/a.ppm $p/v.ppm $p/gauss$sigma.mat --precision integer" "$base_vips" - \
      "what vips gaussblur runs, given our kernel" \
    --peer "convert -gaussian-blur 0x$sigma" "$im $p/a.ppm -gaussian-blur 0x$sigma $p/m.ppm" "$base_im" - \
      "16-bit samples"
done
paired --operation "median 11 x 11" \
  --ours "$ours median $p/a.ppm $p/o.ppm 11" "$base_ours" - \
  --peer "vips rank 11 11 60" "$vips rank $p/a.ppm $p/v.ppm 11 11 60" "$base_vips" - \
    "ours also ranks both quartiles and combines them with the median" \
  --peer "convert -statistic Median 11x11" "$im $p/a.ppm -statistic Median 11x11 $p/m.ppm" "$base_im" - \
    "16-bit samples"
