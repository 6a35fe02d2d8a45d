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
  /usr/lib/wine/wine --version >/dev/null 2>&1 || echo "install-deps: warning: this machine cannot run 32-bit programs; filter plug-ins will not run"
fi
