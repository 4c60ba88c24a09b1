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

p0=$(ticks "$pid"); r0=$(ticks "$runner_pid")
declare -A q0; for q in $(peers); do q0[$q]=$(ticks "$q"); done
t0=$(date +%s.%N)
sleep "$window"
t1=$(date +%s.%N)
[ "$(cat "$root/run/program.pid" 2>/dev/null)" = "$pid" ] || { echo "idle_cpu: the program restarted during the window" >&2; exit 1; }
p1=$(ticks "$pid"); r1=$(ticks "$runner_pid")

pct() { awk -v a="$1" -v b="$2" -v t="$tck" -v s0="$t0" -v s1="$t1" 'BEGIN{printf "%.3f", (b-a)/t/(s1-s0)*100}'; }
prog=$(pct "$p0" "$p1")
echo "idle CPU over ${window}s: NUVA-2900P ${prog} % of one core (threads: $(ls /proc/$pid/task | wc -l))"
echo "                      nuva-run (relay) $(pct "$r0" "$r1") %"
for q in "${!q0[@]}"; do
  [ -r "/proc/$q/stat" ] && echo "                      $(cat /proc/$q/comm) $(pct "${q0[$q]}" "$(ticks "$q")") %"
done
awk -v p="$prog" 'BEGIN{exit !(p < 1.0)}' || { echo "idle_cpu: over 1 %" >&2; exit 1; }
