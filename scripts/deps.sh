#!/usr/bin/env bash
# Installs the distribution packages the project needs, when any is missing.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config git xxd
  libgtest-dev libgmock-dev libbenchmark-dev
  libsdl1.2-dev libsdl-ttf2.0-dev libsdl-image1.2-dev libsdl-mixer1.2-dev
  libts-dev libpng-dev fonts-nanum
  libmbedtls-dev libssl-dev openssl
  libarchive-dev lrzsz
  python3
  clang-14 libclang-rt-14-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev ffmpeg
  libcpp-httplib-dev chromium
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser test runs on Node.js with npm (Debian's packages, unless a
# Node.js of another source is installed already).
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
