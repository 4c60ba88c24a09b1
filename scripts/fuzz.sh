#!/usr/bin/env bash
# Runs the libFuzzer targets: scripts/fuzz.sh [SECONDS] [NAME...]
#   SECONDS  per target (default 20; the test command runs them this way)
#   NAME     only these targets (frame, payloads, ...; default: all)
# Builds build/fuzz first (clang). Each target starts from its seeds in
# fuzz/corpus/NAME and keeps what it finds in build/fuzz/corpus/NAME, so a
# later run goes on from there. A crash leaves its input in
# build/fuzz/artifacts/ and makes the script fail.
# Longer runs: scripts/fuzz.sh 1800         (half an hour per target)
#              scripts/fuzz.sh 600 frame    (one target)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
scripts/build.sh fuzz >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do
    n=$(basename "$f" .cpp); n=${n#fuzz_}
    [ "$n" = support ] || names+=("$n")
  done
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build/fuzz/artifacts
rc=0
printf '%-12s %10s %8s %6s %s\n' target execs exec/s cov result
for n in "${names[@]}"; do
  exe=build/fuzz/bin/fuzz_$n
  work=build/fuzz/corpus/$n
  mkdir -p "$work"
  log=build/fuzz/$n.log
  seeds=()
  [ -d "fuzz/corpus/$n" ] && seeds=("fuzz/corpus/$n")
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -max_len=8192 \
       -print_final_stats=1 -close_fd_mask=1 -artifact_prefix="build/fuzz/artifacts/$n-" \
       "$work" "${seeds[@]}" >"$log" 2>&1; then
    result=ok
  else
    result="FAILED (see $log)"
    rc=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  printf '%-12s %10s %8s %6s %s\n' "$n" "${execs:--}" "${rate:--}" "${cov:--}" "$result"
done
exit $rc
