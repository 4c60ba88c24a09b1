#!/bin/sh
# Power-off: the program gets SIGTERM and runs its normal stop sequence;
# its exit status goes to the console.
pid=$(cat /run/program.pid 2>/dev/null)
if [ -n "$pid" ]; then
  kill -TERM "$pid"
  n=0
  while [ $n -lt 300 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; n=$((n + 1)); done
fi
sync
echo "board: power off"
