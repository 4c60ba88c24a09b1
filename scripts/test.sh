#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the program's includes
# against the README's table of folders, builds the release and the
# sanitizer configuration, runs all CTest tests in the first and the unit
# tests in the second, then a short crash test and soak of the whole program
# and every fuzz target for a short time (clang); last the cross build for
# the unit (armhf: the program, the libraries and the tests) with its unit
# tests under qemu-arm.
#   --no-armhf    without the armhf part (quicker local runs)
#   --armhf-e2e   also the end-to-end tests of the armhf build (the program
#                 under qemu-arm, driven by the native tools; long)
#   --board       only the emulated ARM board's test (CTest label board): builds
#                 the host tools, the armhf program and the board, then boots it
set -euo pipefail
cd "$(dirname "$0")/.."
armhf=1 armhf_e2e=0
for a in "$@"; do
  case "$a" in
    --no-armhf) armhf=0 ;;
    --armhf-e2e) armhf_e2e=1 ;;
    --board)
      scripts/deps.sh board
      scripts/build.sh release nuva-run nuva-pos nuva-mx nuva-keyhost skin
      scripts/build.sh armhf NUVA-2900P
      scripts/board/make-board.sh
      cmake -S . -B build/release >/dev/null
      exec ctest --test-dir build/release --output-on-failure -L board ;;
    *) echo "usage: $0 [--no-armhf|--armhf-e2e|--board]" >&2; exit 2 ;;
  esac
done
if [ $armhf = 0 ] && [ $armhf_e2e = 1 ]; then
  echo "$0: --armhf-e2e needs the armhf part (drop --no-armhf)" >&2; exit 2
fi
# How long each step took, printed at the end.
times=()
timed() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  times+=("$(printf '%-34s %3d:%02d' "$name" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)))")
  return $status
}
if [ $armhf = 1 ]; then timed "packages" scripts/deps.sh armhf; else timed "packages" scripts/deps.sh; fi
timed "release build" scripts/build.sh release
timed "sanitizer build" scripts/build.sh asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rc=0
echo "== includes against the README's table of folders"
scripts/check_includes.py || rc=1
echo "== sanitizer build: unit tests"
timed "sanitizer unit tests" ctest --test-dir build/asan --output-on-failure -j2 -L unit || rc=1
echo "== release build: all tests"
timed "release tests (not e2e)" ctest --test-dir build/release --output-on-failure -j2 -LE 'e2e|board' || rc=1
timed "release e2e tests" ctest --test-dir build/release --output-on-failure -L e2e || rc=1
echo "== crash test (8 kills; scripts/crash_test.py --kills 300 is the full run)"
timed "crash test" scripts/crash_test.py --kills 8 || rc=1
echo "== soak (shortened; scripts/soak.py is the full run)"
timed "soak" scripts/soak.py --commands 1000 --cards 100 || rc=1
echo "== fuzz targets (10 s each; scripts/fuzz.sh SECONDS runs them longer)"
timed "fuzz targets" scripts/fuzz.sh 10 || rc=1
if [ $armhf = 1 ]; then
  echo "== armhf build (qemu-arm): unit tests"
  targets=(unit_tests)
  [ $armhf_e2e = 1 ] && targets+=(e2e_tests)
  timed "armhf build" scripts/build.sh armhf "${targets[@]}"
  timed "armhf unit tests (qemu-arm)" ctest --test-dir build/armhf --output-on-failure -j2 -L unit || rc=1
fi
if [ $armhf_e2e = 1 ]; then
  echo "== armhf build (qemu-arm): end-to-end tests"
  timed "armhf e2e tests (qemu-arm)" ctest --test-dir build/armhf --output-on-failure -L e2e || rc=1
fi
echo "== minutes per step (total $((SECONDS / 60)):$(printf '%02d' $((SECONDS % 60))))"
printf '%s\n' "${times[@]}"
exit $rc
