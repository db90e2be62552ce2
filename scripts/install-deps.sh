#!/usr/bin/env bash
# Installs every Debian package the project needs, and the packages named as
# arguments (the browser check: chromium libnss3-tools; the fresh-machine
# check: debootstrap). Idempotent: when all are present the package manager
# is not touched at all.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  libmupdf-dev mupdf-tools libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev libharfbuzz-dev
  libjpeg-dev zlib1g-dev liblz4-dev
  libboost1.81-dev libssl-dev libnghttp2-dev libcurl4-openssl-dev
  rapidjson-dev libfmt-dev libarchive-dev
  qpdf curl openssl iproute2 nghttp2-client
  clang-14 libclang-rt-14-dev llvm-14
  g++-mingw-w64-x86-64 wine64 wine cups printer-driver-cups-pdf
  # the Windows tests sign executables with test certificates
  osslsigncode
  # the end-to-end tests of dockhand.exe render what the PDF printer wrote
  poppler-utils
  # scripts/build-windows-deps.sh: MinGW builds of the libraries from Debian source packages
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev make perl python3 xxd nasm
  # tests/win32/tray_exe_test.sh: a screen for Wine, the pointer, window geometry and screenshots
  xvfb xdotool x11-utils x11-apps netpbm
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
