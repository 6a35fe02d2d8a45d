#!/usr/bin/env bash
# Installs the Debian packages that one use of Lumaforge needs. Does nothing
# (in a second or two) when every package is already there.
#
#   install-deps.sh run        build and start the editor
#   install-deps.sh plugins    run filter plug-ins under Wine (see below)
#   install-deps.sh check      build the test build and run the quick tests
#   install-deps.sh test       everything the whole suite needs: check, the
#                              outside tools the tests compare against, and
#                              plugins (the Wine tests)
#   install-deps.sh bench      build and run the benchmarks and comparisons
#   install-deps.sh screenshots   pictures of the editor's windows, and the
#                              editor under a window manager
#   install-deps.sh fuzz       build and run the fuzz targets
#   install-deps.sh [all]      all of these
#
# Several may be given (`install-deps.sh run plugins`). Only `plugins` (and
# `test` and `all`, which include it) change the system beyond installing
# packages: they add dpkg's i386 architecture (Wine's 32-bit part) and, on a
# kernel that runs no 32-bit programs, register qemu's emulator for them.
set -euo pipefail

# What every build needs: the compilers, Qt, the libraries the codecs and
# the platform layers call, and the mingw-w64 cross compiler that builds the
# 32-bit Windows plug-in helper (and the test plug-ins).
BUILD=(
  build-essential cmake ninja-build ccache pkg-config
  qt6-base-dev libgl-dev
  zlib1g-dev libjpeg62-turbo-dev libpng-dev liblcms2-dev libopenjp2-7-dev libraw-dev
  # loading from web addresses; scanners
  libcurl4-openssl-dev libsane-dev
  # video frames
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
)
# The editor: a virtual display for `xvfb-run make run` where there is none.
RUN=(xvfb xauth)
# Filter plug-ins are 32-bit Windows modules: the helper runs them under
# Wine. qemu-user runs Wine's 32-bit loader where the kernel cannot.
PLUGINS=(wine wine32:i386 wine64 qemu-user)
# The test build and its native tests.
# clang-format: the layout check of the sources (tests/format)
CHECK=(libgtest-dev libgmock-dev clang-format)
# The whole suite: the Wine tests run under a virtual display, and the
# independent tools the tests compare against.
TEST=(
  xvfb xauth
  # a window manager, keys and clicks, and the window stack, for the tests of
  # what a window manager decides (which window has the keyboard, which
  # stays in front)
  openbox xdotool x11-utils
  # another program offering a picture on the clipboard (the paste tests)
  xclip
  # SANE's test backend scanned by scanimage
  sane-utils
  imagemagick netpbm libtiff-tools libjpeg-turbo-progs pngcrush libpng-tools icoutils
  libimage-exiftool-perl libopenjp2-tools libraw-bin
  # PostScript and PDF output rendered and checked
  ghostscript poppler-utils qpdf
  # metafiles written (pstoedit over libEMF) and WMF rendered (libwmf) by independent tools
  pstoedit libwmf-bin
  # a real camera file (a Canon CR2) the RAW reader is tested on
  rawtran-doc
  # encodes the video clips the tests read
  ffmpeg
  # DICOM: reference decoder and encoders, the data dictionary the element table is generated from
  dcmtk libdcmtk-dev
)
# The benchmarks (they share a few test headers, hence GoogleTest's) and
# the peers the comparison scripts time.
BENCH=(
  libbenchmark-dev libgtest-dev
  libvips-tools pngquant bc python3
  # libvips called in the same process as ours (the PNG load line)
  libvips-dev pkg-config
  imagemagick libtiff-tools libjpeg-turbo-progs pngcrush libopenjp2-tools dcmtk ffmpeg
  # /usr/bin/time, the peak memory of each hostile-file run (hostile_bounds.py)
  time
)
# A window manager and a pointer driver for looking at the editor with a
# plug-in's dialog (which window stays in front after a click).
SCREENSHOTS=(libgtest-dev libgmock-dev xvfb xauth imagemagick openbox xdotool)
FUZZ=(clang lld)

sets=("$@")
[ ${#sets[@]} -ne 0 ] || sets=(all)
packages=("${BUILD[@]}")
plugins=false
for set in "${sets[@]}"; do
  case $set in
    run) packages+=("${RUN[@]}") ;;
    plugins) plugins=true ;;
    check) packages+=("${CHECK[@]}") ;;
    test) packages+=("${CHECK[@]}" "${TEST[@]}"); plugins=true ;;
    bench) packages+=("${BENCH[@]}") ;;
    screenshots) packages+=("${SCREENSHOTS[@]}") ;;
    fuzz) packages+=("${FUZZ[@]}") ;;
    all) packages+=("${RUN[@]}" "${CHECK[@]}" "${TEST[@]}" "${BENCH[@]}" "${FUZZ[@]}"); plugins=true ;;
    *) echo "install-deps: unknown set '$set' (run, plugins, check, test, bench, screenshots, fuzz, all)" >&2; exit 2 ;;
  esac
done
if $plugins; then packages+=("${PLUGINS[@]}"); fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# wine32 is an i386 package: the architecture must be known to dpkg before the
# check below can find it installed (and before apt can install it).
if $plugins && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "install-deps: adding the i386 architecture to dpkg (Wine's 32-bit part, wine32:i386, comes from it)"
  $SUDO dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
# One name once (the sets share a few).
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The editor and the worker draw text with the fonts fontconfig lists. A
# font cache written while the fonts' packages were still being unpacked
# can say "valid, no fonts" and stay so: every text then draws as empty
# boxes. Such a cache is made again.
if command -v fc-list >/dev/null && [ -z "$(fc-list 2>/dev/null | head -n1)" ] &&
  [ -n "$(find /usr/share/fonts -type f \( -name '*.ttf' -o -name '*.otf' -o -name '*.t1' -o -name '*.pfb' \) -print -quit 2>/dev/null)" ]; then
  echo "install-deps: the font cache lists no fonts; making it again"
  $SUDO fc-cache -f >/dev/null 2>&1 || true
fi

$plugins || exit 0

# Wine runs 32-bit Windows programs with its 32-bit Linux loader. Some
# kernels (virtual machines among them) run no 32-bit Linux programs; there
# the loader is handed to qemu's user-mode emulator through binfmt_misc. That
# is a change to the whole machine, so it is said before it is made.
binfmt=/proc/sys/fs/binfmt_misc
if ! /usr/lib/wine/wine --version >/dev/null 2>&1 && [ ! -e "$binfmt/lumaforge-i386" ]; then
  cat <<EOF
install-deps: this kernel runs no 32-bit programs, and filter plug-ins run in
  Wine's 32-bit loader. Registering qemu's i386 emulator (qemu-i386) with the
  kernel as the runner of 32-bit x86 programs: binfmt_misc entry
  "lumaforge-i386", for every user of this machine, until the next reboot.
  To remove it: echo -1 | sudo tee $binfmt/lumaforge-i386
  To build and run without plug-ins (no Wine, no registration): make run PLUGINS=no
EOF
  [ -e "$binfmt/register" ] || $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
  echo ':lumaforge-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' |
    $SUDO tee "$binfmt/register" >/dev/null
fi

# Whether Wine starts a 32-bit Windows program here (the loader answering
# --version proves nothing: under qemu it does, and Wine can still fail to
# map its fixed memory). That takes a new Wine prefix (minutes under
# emulation), so the answer is kept until Wine, the kernel or the qemu
# registration change. Under CI (CI=true) the Wine tests make their own
# prefix and fail with the cause where Wine does not start: no second prefix
# is made here.
. "$(dirname "$0")/wine-env.sh"
wine_state="$(/usr/lib/wine/wine --version 2>&1 || true) $(uname -r) $( (cat /proc/sys/fs/binfmt_misc/lumaforge-i386 2>/dev/null || true) | tr '\n' ' ') QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-}"
stamp="${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/lumaforge/wine-starts"
if [ "${CI:-}" != true ] && [ "$(cat "$stamp" 2>/dev/null || true)" != "$wine_state" ]; then
  echo "install-deps: checking that Wine starts a 32-bit Windows program (takes a few minutes the first time)"
  check=$(mktemp -d)
  # Each start is waited for while Wine works, however long that takes on a
  # slow or loaded machine (wine-env.sh).
  if lf_check_wine_32bit "$check"; then
    mkdir -p "$(dirname "$stamp")"
    echo "$wine_state" >"$stamp"
  fi
  WINEPREFIX="$check/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$check"
fi
