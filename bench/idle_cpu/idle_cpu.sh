#!/usr/bin/env bash
# Idle CPU of the program in host mode: starts it under nuva-run on a fresh
# root, lets it settle, then samples /proc/<pid>/stat (user + system time of
# all its threads) over a window and prints the percentage of one core. The
# product figure must stay under 1 %. nuva-run's own relay and the peers it
# started are reported beside it.
#
# usage: idle_cpu [BUILD_DIR]   (default: the build dir this script sits in,
#                                else build/release)
# env:   IDLE_SECONDS (30), SETTLE_SECONDS (5), KEEP_ROOT=1 keeps the root,
#        WEB=1 runs `up --web` with the page open in a headless chromium
#        during the window (the figure must not rise with a page open)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ge 1 ]; then build=$(cd "$1" && pwd)
elif [ -x "$here/nuva-run" ]; then build=$(dirname "$here")
else build=$(cd "$here/../../build/release" && pwd); fi
runner=$build/bin/nuva-run
[ -x "$runner" ] || { echo "idle_cpu: $runner not built" >&2; exit 2; }
window=${IDLE_SECONDS:-30}
settle=${SETTLE_SECONDS:-5}
root=$(mktemp -d /tmp/nuva-idle-XXXXXX)
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy} SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
unset DISPLAY

web=()
[ "${WEB:-0}" = 1 ] && web=(--web 127.0.0.1:0)
"$runner" up --root "$root" "${web[@]}" >"$root.log" 2>&1 &
runner_pid=$!
browser_pid=
cleanup() {
  if [ -n "$browser_pid" ]; then kill "$browser_pid" 2>/dev/null || true; wait "$browser_pid" 2>/dev/null || true; fi
  rm -rf "$root.chromium"
  "$runner" down --root "$root" >/dev/null 2>&1 || true
  wait "$runner_pid" 2>/dev/null || true
  if [ "${KEEP_ROOT:-0}" != 1 ]; then rm -rf "$root" "$root.log"; fi
}
trap cleanup EXIT

for _ in $(seq 100); do [ -s "$root/run/program.pid" ] && break; sleep 0.1; done
[ -s "$root/run/program.pid" ] || { echo "idle_cpu: program did not start" >&2; cat "$root.log" >&2; exit 1; }
if [ "${WEB:-0}" = 1 ]; then
  url=
  for _ in $(seq 100); do url=$(sed -n 's/.*web page: \(http:[^ ]*\).*/\1/p' "$root.log"); [ -n "$url" ] && break; sleep 0.1; done
  [ -n "$url" ] || { echo "idle_cpu: no web view" >&2; cat "$root.log" >&2; exit 1; }
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --user-data-dir="$root.chromium" --remote-debugging-port=0 \
    "$url" >/dev/null 2>&1 &
  browser_pid=$!
  echo "idle_cpu: $url open in a headless chromium"
fi
sleep "$settle"
pid=$(cat "$root/run/program.pid")
tck=$(getconf CLK_TCK)

# utime + stime (fields 14 and 15; the command name in field 2 may hold blanks)
ticks() { sed -e 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
peers() { pgrep -P "$runner_pid" | grep -vx "$pid" || true; }

# Time on the CPU in ns per thread (schedstat; finer than the 10 ms ticks
# of stat, which matter at a few hundredths of a percent): "tid name ns".
threads() { for t in /proc/"$1"/task/*; do
  printf '%s %s %s\n' "${t##*/}" "$(tr ' ' '_' < "$t/comm")" "$(cut -d' ' -f1 "$t/schedstat")"; done; }

s0=$(threads "$pid")
p0=$(ticks "$pid"); r0=$(ticks "$runner_pid")
declare -A q0; for q in $(peers); do q0[$q]=$(ticks "$q"); done
t0=$(date +%s.%N)
sleep "$window"
t1=$(date +%s.%N)
[ "$(cat "$root/run/program.pid" 2>/dev/null)" = "$pid" ] || { echo "idle_cpu: the program restarted during the window" >&2; exit 1; }
p1=$(ticks "$pid"); r1=$(ticks "$runner_pid")
s1=$(threads "$pid")

pct() { awk -v a="$1" -v b="$2" -v t="$tck" -v s0="$t0" -v s1="$t1" 'BEGIN{printf "%.3f", (b-a)/t/(s1-s0)*100}'; }
prog=$(pct "$p0" "$p1")
echo "idle CPU over ${window}s: NUVA-2900P ${prog} % of one core (threads: $(ls /proc/$pid/task | wc -l))"
# The same from schedstat, and each thread's share in microseconds per second.
awk -v s0="$t0" -v s1="$t1" 'NR==FNR {a[$1]=$3; next}
  { d=$3-($1 in a ? a[$1] : 0); tot+=d; us=d/1000/(s1-s0); if (us >= 1) line[n++]=sprintf("  %-18s %8.1f us/s", $2, us) }
  END { printf "  schedstat: %.4f %% of one core\n", tot/1e9/(s1-s0)*100; for (i=0;i<n;i++) print line[i] }' \
  <(echo "$s0") <(echo "$s1")
echo "                      nuva-run (relay) $(pct "$r0" "$r1") %"
for q in "${!q0[@]}"; do
  [ -r "/proc/$q/stat" ] && echo "                      $(cat /proc/$q/comm) $(pct "${q0[$q]}" "$(ticks "$q")") %"
done
awk -v p="$prog" 'BEGIN{exit !(p < 1.0)}' || { echo "idle_cpu: over 1 %" >&2; exit 1; }
