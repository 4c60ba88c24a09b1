#!/usr/bin/env bash
# Installs the distribution packages the project needs, when any is missing:
#   scripts/deps.sh          the native build and its tests
#   scripts/deps.sh armhf    also the cross build for the unit (Debian armhf)
#                            and qemu-arm to run its tests
#   scripts/deps.sh board    the cross build and what the emulated ARM board needs
#                            (scripts/board/make-board.sh, nuva-run up --board)
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case "$arch" in
  ""|armhf|board) ;;
  *) echo "usage: $0 [armhf|board]" >&2; exit 2 ;;
esac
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
# The armhf libraries. The -dev packages of SDL 1.2 and its mixer cannot sit
# beside their native versions (apt would remove those), so only their
# run-time libraries are installed; their armhf -dev packages are unpacked
# into build/armhf-sysroot below, for the link and pkg-config files (the
# headers are the same as the native ones).
ARM_PKGS=(
  crossbuild-essential-armhf qemu-user file
  libc6:armhf libstdc++6:armhf
  libgtest-dev:armhf libgmock-dev:armhf
  libsdl1.2debian:armhf libsdl-ttf2.0-0:armhf libsdl-image1.2:armhf libsdl-mixer1.2:armhf
  libts-dev:armhf libpng-dev:armhf
  libmbedtls-dev:armhf libssl-dev:armhf
  libarchive-dev:armhf libcpp-httplib-dev:armhf
  libavformat-dev:armhf libavcodec-dev:armhf libswscale-dev:armhf libswresample-dev:armhf libavutil-dev:armhf
)
# -dev package to unpack : its installed run-time package (same version)
ARM_UNPACK=(libsdl1.2-dev:libsdl1.2debian libsdl-ttf2.0-dev:libsdl-ttf2.0-0
            libsdl-image1.2-dev:libsdl-image1.2 libsdl-mixer1.2-dev:libsdl-mixer1.2)

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
want=("${PKGS[@]}")
if [ "$arch" != "" ]; then
  want+=("${ARM_PKGS[@]}")
  [ "$arch" = board ] && want+=(qemu-system-arm dosfstools mtools fdisk binutils)
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "deps: adding the armhf architecture"
    $SUDO dpkg --add-architecture armhf
  fi
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The browser test runs on Node.js with npm (Debian's packages, unless a
# Node.js of another source is installed already).
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # Never let apt remove a native package to make room for an armhf one.
  removals=$(LC_ALL=C $SUDO apt-get -s install --no-install-recommends "${missing[@]}" | sed -n 's/^Remv //p')
  if [ -n "$removals" ]; then
    echo "deps: installing these would remove packages; nothing installed:" >&2
    echo "$removals" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$arch" != "" ]; then
  sysroot=build/armhf-sysroot
  libdir=/usr/lib/arm-linux-gnueabihf
  # The unpacked packages have the versions of the installed armhf libraries.
  debs=()
  for pair in "${ARM_UNPACK[@]}"; do
    dev=${pair%%:*} run=${pair#*:}
    debs+=("$dev:armhf=$(dpkg-query -W -f='${Version}' "$run:armhf")")
  done
  stamp=$(printf '%s\n' "${debs[@]}")
  if [ ! -f "$sysroot/.packages" ] || [ "$(cat "$sysroot/.packages")" != "$stamp" ]; then
    echo "deps: unpacking ${debs[*]} into $sysroot"
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    chmod 755 "$tmp"
    (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "${debs[@]}")
    rm -rf "$sysroot"
    mkdir -p "$sysroot"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
    # The link names point at the run-time libraries, which are installed in
    # the system's armhf folder rather than here.
    for so in "$sysroot$libdir"/*.so; do
      [ -L "$so" ] && ln -sfn "$libdir/$(readlink "$so")" "$so"
    done
    # pkg-config finds the link names here (the headers stay in /usr/include).
    sed -i 's|^libdir=.*|libdir=${pcfiledir}/..|' "$sysroot$libdir"/pkgconfig/*.pc
    printf '%s\n' "$stamp" > "$sysroot/.packages"
  fi
fi
