#!/usr/bin/env bash
# Inside the running program, the DUKPT library's Base64 calls must reach the
# crypto library, not the program's exported copies of the same names.
# The dynamic loader is asked to bind every symbol at load time and to report
# each binding; the program is stopped as soon as control reaches it.
set -euo pipefail
prog=$1
root=$(mktemp -d)
log=$root/ld.log
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/kvlpro"
# A cross build's program runs under its emulator (NUVA_EMULATOR); the
# emulator's own loader then reports too, so the wait is for the program's
# line.
run=("$prog")
[ -n "${NUVA_EMULATOR:-}" ] && run=("$NUVA_EMULATOR" "$prog")
started="transferring control: .*/$(basename "$prog")\$"
env -u DISPLAY NUVA_ROOT="$root" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  LD_BIND_NOW=1 LD_DEBUG=bindings,files "${run[@]}" 2>"$log" >/dev/null &
pid=$!
for _ in $(seq 300); do
  grep -q "$started" "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
grep -q "$started" "$log" || { echo "the program did not start"; exit 1; }

rc=0
for s in ORVA_CRYPT_Base64_Encode ORVA_CRYPT_Base64_Decode; do
  line=$(grep "binding file [^ ]*liborva_dukpt_cli-3\.0[^ ]* .*symbol \`$s'" "$log" || true)
  echo "${line:-no binding of $s from liborva_dukpt_cli-3.0}"
  case "$line" in
    *"to "*liborva_crypt-3.0*"[ORVA_CRYPT_3.0]"*) ;;
    *) echo "  -> not bound to liborva_crypt-3.0"; rc=1 ;;
  esac
done
exit $rc
