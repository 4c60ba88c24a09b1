#!/bin/sh
# The unit's start script: runs the program and starts it again when it
# ends with status 75 (a reboot that keeps the power on).
export TSLIB_TSDEVICE=/dev/input/event1
export TSLIB_CONFFILE=/etc/ts.conf
export TSLIB_PLUGINDIR=/usr/lib/arm-linux-gnueabihf/ts0
export SDL_VIDEODRIVER=fbcon
export SDL_FBDEV=/dev/fb0
export LD_LIBRARY_PATH=/kvlpro/lib:/usr/lib
cd /kvlpro
while :; do
  /kvlpro/NUVA-2900P &
  echo $! >/run/program.pid
  wait $!
  status=$?
  rm -f /run/program.pid
  echo "start.sh: the program ended with status $status"
  [ "$status" = 75 ] || break
done
