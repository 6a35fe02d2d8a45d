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
  # independent tools the tests compare against
  imagemagick netpbm libtiff-tools libjpeg-turbo-progs
  # filter plug-ins: the 32-bit Windows helper, built with mingw-w64, run under Wine
  wine wine32:i386 wine64 gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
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

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
