#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|debug|asan|fuzz|armhf] [TARGET...]
# (no TARGET: everything; else only those targets and what they need).
# armhf is the cross build for the unit (32-bit ARM, hard float) in
# build/armhf; scripts/deps.sh armhf installs what it needs, and its tests run
# under qemu-arm with the PC-side tools of build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) dir=build/release; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  debug)   dir=build/debug;   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan)    dir=build/asan;    args=(-DCMAKE_BUILD_TYPE=Debug -DNUVA_SANITIZE=ON) ;;
  # libFuzzer targets with clang (no TARGET: only the fuzz targets)
  fuzz)    dir=build/fuzz;    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVA_FUZZ=ON
                                   -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14) ;;
  armhf)   dir=build/armhf;   args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
                                   -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-toolchain.cmake"
                                   -DNUVA_HOST_BIN_DIR="$PWD/build/release/bin") ;;
  *) echo "usage: $0 [release|debug|asan|fuzz|armhf] [TARGET...]" >&2; exit 2 ;;
esac
shift || true
# A build tree made for a checkout in another place (the folder was moved or
# copied) names that place in its cache: CMake refuses it, so it is
# configured again from here (compiled objects are rebuilt as needed).
if [ -f "$dir/CMakeCache.txt" ]; then
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
  if [ -n "$home" ] && [ "$home" != "$PWD" ]; then
    echo "build: $dir was configured for $home; configuring it again for $PWD"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
fi
cmake -S . -B "$dir" "${args[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
if [ "$kind" = fuzz ] && [ ${#targets[@]} -eq 0 ]; then targets=(--target fuzz_all); fi
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
