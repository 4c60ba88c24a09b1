#!/bin/sh
# Requests of the host (nuva-run) on the third console, one per line:
#   stop    the program's normal stop sequence, then power off
#   stats   boot time (init done, program start), the program's resident size and the idle CPU share
#           over 10 s, on the console (lines "board-stats: ...")
# Each thread of process $1 as NAME/TID=TICKS (utime and stime, the 12th
# and 13th fields after the name), to name the ones that run while the unit idles.
thread_ticks() {
  for t in /proc/$1/task/*; do
    echo "$(tr ' ' _ < $t/comm)/${t##*/}=$(cut -d')' -f2- $t/stat | awk '{print $12+$13}')"
  done 2>/dev/null
}
stty -F /dev/hvc2 -echo
exec </dev/hvc2
while read -r req; do
  case "$req" in
    stop) poweroff ;;
    stats)
      pid=$(cat /run/program.pid 2>/dev/null)
      up=$(cut -d' ' -f1 /proc/uptime)
      # Field 22 of /proc/PID/stat: the start in clock ticks (100 a second) after boot.
      started=$(awk '{printf "%.1f", $22 / 100}' /proc/$pid/stat 2>/dev/null)
      rss=$(sed -n 's/^VmRSS:[[:space:]]*//p' /proc/$pid/status 2>/dev/null)
      set -- $(sed -n 's/^cpu  //p' /proc/stat); t1=$(($1+$2+$3+$4+$5+$6+$7)); i1=$4
      p1=$(awk '{print $14+$15}' /proc/$pid/stat 2>/dev/null)
      threads1=$(thread_ticks $pid)
      sleep 10
      set -- $(sed -n 's/^cpu  //p' /proc/stat); t2=$(($1+$2+$3+$4+$5+$6+$7)); i2=$4
      p2=$(awk '{print $14+$15}' /proc/$pid/stat 2>/dev/null)
      threads2=$(thread_ticks $pid)
      busy=$(printf '%s\n%s\n' "$threads1" "$threads2" | awk -F= '{ if ($1 in a) { d = $2 - a[$1]; if (d > 0) printf "%s %d, ", $1, d } else a[$1] = $2 }')
      echo "board-stats: uptime ${up} s, init done after $(cat /run/ready 2>/dev/null) s, program (pid $pid) started ${started} s after boot, RSS ${rss}, idle CPU $(( (i2 - i1) * 1000 / (t2 - t1) ))/1000, program CPU $(( (p2 - p1) * 1000 / (t2 - t1) ))/1000 over 10 s (ticks by thread: ${busy:-none}; $(ls /proc/$pid/task | wc -l) threads)"
      ;;
  esac
done
