#!/usr/bin/env bash
# The terminal on a host, for a person: builds what the demo needs (program,
# libraries, tools, skin; not the tests and benchmarks), prepares a root and
# runs the unit in host mode (headless unless DISPLAY is set) under nuva-run.
#
#   scripts/demo.sh                  the credit-card demo: a fresh unit, a key, chip,
#                                    stripe, contactless, keyed-in, fallback and cancelled
#                                    reads as a POS runs them; ends with 0 when all went
#                                    as expected (scripts/credit_demo.py)
#   scripts/demo.sh --interactive    the unit in the background, the credit demo, then a
#                                    POS prompt here (type script lines; Ctrl-D stops it)
#   scripts/demo.sh --up             the unit in this terminal until Ctrl-C
#   scripts/demo.sh [--interactive|--up] [nuva-run up options, e.g. --pos-tcp 127.0.0.1:9100,
#                                    or --web 127.0.0.1:8480: the terminal in a web page]
#   scripts/demo.sh --ads --interactive|--up   first puts the sample advertisements into the
#                                    root (nuva-run prepare --ads): after 5 s without touch or
#                                    POS traffic the idle screen plays them
#   scripts/demo.sh --board          the same credit demo on the emulated ARM board: the armhf
#                                    program in device mode under qemu-system-arm (builds the
#                                    armhf program and the board first; screenshots through
#                                    the board's frame buffer)
#
# Steps are functions below (build, what-next, run), so that further demo
# parts add a target to DEMO_TARGETS, a line to what_next or a step to run.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
bin=$here/build/release/bin
root=${NUVA_ROOT:-$here/build/release/root}

# Targets the demo runs; their libraries come with them.
DEMO_TARGETS=(NUVA-2900P nuva-run nuva-pos nuva-mx nuva-keyhost ccid-sim skin nuva-skin-preview ad_media)

interactive=0
foreground=0
ads=0
board=0
up_args=()
for a in "$@"; do
  case "$a" in
    --interactive) interactive=1 ;;
    --up) foreground=1 ;;
    --ads) ads=1 ;;
    --board) board=1 ;;
    -h|--help) sed -n '2,23s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) up_args+=("$a") ;;
  esac
done

# A unit already up on the root (a second --up or --interactive): say so
# before building or printing anything, and how to reach or stop it.
refuse_running_unit() {
  local pid
  pid=$(cat "$root/run/nuva-run.pid" 2>/dev/null) || return 0
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = nuva-run ] || return 0
  cat >&2 <<EOT
demo: a unit is already up on $root (nuva-run pid $pid).
  Use it from another terminal (export PATH="$bin:\$PATH"; nuva-pos, nuva-run shot, ...),
  or stop it first: $bin/nuva-run down --root $root
EOT
  exit 1
}

build_demo() {
  scripts/deps.sh
  scripts/build.sh release "${DEMO_TARGETS[@]}"
}

# The board: host tools as above, the armhf program, then the board's kernel
# and initramfs tree from Debian's armhf packages.
build_board() {
  scripts/deps.sh board
  scripts/build.sh release nuva-run nuva-pos nuva-mx nuva-keyhost skin
  scripts/build.sh armhf NUVA-2900P
  scripts/board/make-board.sh
}

run_board_demo() {
  local status=0
  python3 "$here/scripts/credit_demo.py" --bin "$bin" --board --root "$here/build/release/board-root" || status=$?
  echo "The board's console: $here/build/release/board-root/run/board-console.log"
  exit "$status"
}

# What a person can do next, with this checkout's paths. $1, when given, is
# how to get a unit running first.
what_next() {
  cat <<EOT

== NUVA-2900P in host mode: root $root
${1:+$1
}The tools are in $bin. To call them by name in another terminal:
  export PATH="$bin:\$PATH"
Then, while the unit runs:
  nuva-run pos -e 'crc 40' -e 'expect crc 40 00'       # link test on the POS line
  nuva-run pos $here/examples/link-test.pos            # a sample session (README: sample sessions)
  nuva-pos rki --bdk 0123456789ABCDEFFEDCBA9876543210 --ksn FFFF9876543210E00000
                                                       # the card-data key, once per root
  nuva-run pos $here/examples/credit-read.pos          # credit reads with each kind of card
  nuva-run pos                                         # type POS script lines yourself
  nuva-run mx set card stripe                          # the card the next read finds
  nuva-run shot /tmp/screen.png                        # the screen as a picture
  nuva-run touch press 240 136; nuva-run touch release 240 136   # a finger on the screen
  nuva-pos --help; nuva-mx --help; nuva-run --help     # every option and script line
Register software: the POS line is $root/run/peer-ttymxc3
(38400 bit/s), or a TCP stream with scripts/demo.sh --up --pos-tcp 127.0.0.1:9100.
The whole terminal in a browser (screen, touches, POS traffic): scripts/demo.sh --up
--web 127.0.0.1:8480, then open http://127.0.0.1:8480/.
EOT
}

wait_for_link() {
  for _ in $(seq 1 60); do
    if "$bin/nuva-pos" --root "$root" --timeout 500 -e 'crc 40' -e 'expect crc 40 00' >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.5
  done
  return 1
}

run_foreground() {
  what_next
  echo "Ctrl-C here stops the unit."
  echo
  exec "$bin/nuva-run" up --root "$root" "${up_args[@]}"
}

run_interactive() {
  mkdir -p "$root"
  log=$here/build/release/demo.log
  "$bin/nuva-run" up --root "$root" "${up_args[@]}" >"$log" 2>&1 &
  up_pid=$!
  trap '"$bin/nuva-run" down --root "$root" >/dev/null; wait "$up_pid" 2>/dev/null || true' EXIT
  if ! wait_for_link; then
    echo "demo: the unit did not answer on its POS line; its log:" >&2
    cat "$log" >&2
    exit 1
  fi
  # The credit reads first, on the running unit (it stays up).
  python3 "$here/scripts/credit_demo.py" --bin "$bin" --root "$root" --running || true
  what_next "$(sed -n 's/^nuva-run: the terminal in a web page: /Open the terminal in a browser: /p' "$log")"
  echo "The unit's own output goes to $log."
  echo "POS prompt on the unit's line (for example: crc 40, then expect crc 40 00;"
  echo "source $here/examples/link-test.pos runs a sample). Ctrl-D stops the unit."
  echo
  "$bin/nuva-pos" --root "$root" - || true
}

# The credit-card demo on a unit of its own; its status is the demo's.
run_credit_demo() {
  local status=0
  python3 "$here/scripts/credit_demo.py" --bin "$bin" || status=$?
  what_next "The demo's unit has stopped. To keep one running: scripts/demo.sh --up (in this
terminal until Ctrl-C) or scripts/demo.sh --interactive (with a POS prompt here)."
  exit "$status"
}

if ((interactive || foreground)); then refuse_running_unit; fi
if ((board)); then build_board; run_board_demo; fi
build_demo
if ((ads)); then "$bin/nuva-run" prepare --root "$root" --ads; fi
if ((interactive)); then run_interactive; elif ((foreground)); then run_foreground; else run_credit_demo; fi
