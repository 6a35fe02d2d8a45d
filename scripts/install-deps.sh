#!/usr/bin/env bash
# Installs the Debian packages that building, running, testing, benchmarking
# and fuzzing Lumaforge need. Does nothing (in a second or two) when every
# package is already there.
set -euo pipefail

# One package list; each subsystem appends what it needs.
PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache clang lld pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # GUI
  qt6-base-dev libgl-dev xvfb xauth
  # codecs and colour management
  zlib1g-dev libjpeg62-turbo-dev libpng-dev liblcms2-dev
  libopenjp2-7-dev libraw-dev
  # loading from web addresses; scanners (sane-utils: the test backend's scanimage for the tests)
  libcurl4-openssl-dev libsane-dev sane-utils
  # video frames
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  # independent tools the tests compare against
  imagemagick netpbm libtiff-tools libjpeg-turbo-progs pngcrush libpng-tools icoutils
  libimage-exiftool-perl
  # PostScript and PDF output rendered and checked
  ghostscript poppler-utils qpdf
  # metafiles written (pstoedit over libEMF) and WMF rendered (libwmf) by independent tools
  pstoedit libwmf-bin
  libopenjp2-tools libraw-bin
  # a real camera file (a Canon CR2) the RAW reader is tested on
  rawtran-doc
  # encodes the video clips the tests and benchmarks read
  ffmpeg
  # filter plug-ins: the 32-bit Windows helper, built with mingw-w64, run under Wine
  wine wine32:i386 wine64 gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
  # runs 32-bit Linux programs (Wine's 32-bit loader) where the kernel cannot
  qemu-user
  # peers the benchmark comparison scripts time
  libvips-tools pngquant bc
  # DICOM: reference decoder and encoders for the DICOM tests, the data dictionary the element table is generated from
  dcmtk libdcmtk-dev
)

# wine32 is an i386 package: the architecture must be known to dpkg before the
# check below can find it installed (and before apt can install it).
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO dpkg --add-architecture i386
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Wine runs 32-bit Windows programs with its 32-bit Linux loader. Some
# kernels (virtual machines among them) run no 32-bit Linux programs; there
# the loader is handed to qemu's user-mode emulator through binfmt_misc.
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] || $SUDO mount -t binfmt_misc binfmt_misc "$binfmt"
  if [ ! -e "$binfmt/lumaforge-i386" ]; then
    echo ':lumaforge-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' |
      $SUDO tee "$binfmt/register" >/dev/null
  fi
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
  # The 64-bit loader makes the prefix (it runs natively); the 32-bit
  # command interpreter is the check.
  if (export WINEPREFIX="$check/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
      timeout 900 /usr/lib/wine/wine64 wineboot -i && wineserver -w &&
        timeout 300 wine 'C:\windows\syswow64\cmd.exe' /c exit 0) >"$check/log" 2>&1 </dev/null; then
    mkdir -p "$(dirname "$stamp")"
    echo "$wine_state" >"$stamp"
  else
    if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
      why="this machine cannot run 32-bit programs (Wine's loader did not start, not even under qemu-i386)"
    elif lf_32bit_programs_run_under_qemu; then
      why="this machine runs 32-bit programs through qemu-i386 (QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-unset}), and Wine did not start a 32-bit Windows program there"
    else
      why="Wine did not start a 32-bit Windows program"
    fi
    echo "install-deps: warning: $why; filter plug-ins will not run. Wine said:"
    (grep -v '^$' "$check/log" || true) | tail -n 5 | sed 's/^/  /'
  fi
  WINEPREFIX="$check/prefix" wineserver -k 2>/dev/null || true
  rm -rf "$check"
fi
