#!/usr/bin/env bash
# Runs every test: installs what is missing, checks the program's includes
# against the README's table of folders, builds the release and the
# sanitizer configuration, runs all CTest tests in the first and the unit
# tests in the second, then a short crash test and soak of the whole program
# and every fuzz target for a short time (clang).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release
scripts/build.sh asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rc=0
echo "== includes against the README's table of folders"
scripts/check_includes.py || rc=1
echo "== sanitizer build: unit tests"
(cd build/asan && ctest --output-on-failure -j2 -L unit) || rc=1
echo "== release build: all tests"
(cd build/release && ctest --output-on-failure -j2 -LE e2e) || rc=1
(cd build/release && ctest --output-on-failure -L e2e) || rc=1
echo "== crash test (8 kills; scripts/crash_test.py --kills 300 is the full run)"
scripts/crash_test.py --kills 8 || rc=1
echo "== soak (shortened; scripts/soak.py is the full run)"
scripts/soak.py --commands 1000 --cards 100 || rc=1
echo "== fuzz targets (10 s each; scripts/fuzz.sh SECONDS runs them longer)"
scripts/fuzz.sh 10 || rc=1
exit $rc
