#!/bin/sh
# The unit's start script: runs the program and starts it again when it
# ends with status 75 (a reboot that keeps the power on). Before every start
# it follows the install journal's rule (install-journal.sh): a newly
# installed program has two starts to reach its idle screen with the POS
# link (it then confirms itself); one that ends, or has not confirmed after
# TRIAL_SECONDS, is started again, and after two such starts the previous
# program comes back.
export TSLIB_TSDEVICE=/dev/input/event1
export TSLIB_CONFFILE=/etc/ts.conf
export TSLIB_PLUGINDIR=/usr/lib/arm-linux-gnueabihf/ts0
export SDL_VIDEODRIVER=fbcon
export SDL_FBDEV=/dev/fb0
export LD_LIBRARY_PATH=/kvlpro/lib:/usr/lib
TRIAL_SECONDS=${TRIAL_SECONDS:-180}
journal=/etc/install-journal.sh
cd /kvlpro
while :; do
  line=$("$journal" step /kvlpro)
  [ -n "$line" ] && echo "start.sh: $line"
  /kvlpro/NUVA-2900P &
  pid=$!
  echo $pid >/run/program.pid
  watchdog=
  if [ "$("$journal" starts /kvlpro)" -ge 0 ]; then
    (
      sleep "$TRIAL_SECONDS"
      if [ "$("$journal" starts /kvlpro)" -ge 0 ]; then
        echo "start.sh: the new program did not reach its idle screen in $TRIAL_SECONDS s; stopping it"
        kill -KILL $pid
      fi
    ) &
    watchdog=$!
  fi
  wait $pid
  status=$?
  [ -n "$watchdog" ] && kill $watchdog 2>/dev/null
  rm -f /run/program.pid
  echo "start.sh: the program ended with status $status"
  [ "$status" = 75 ] && continue
  if [ "$("$journal" starts /kvlpro)" -ge 0 ]; then
    echo "start.sh: the new program ended before its idle screen; the unit restarts"
    continue
  fi
  break
done
