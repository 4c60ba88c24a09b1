#!/bin/sh
# The install journal's launcher rule for the unit's start script, with the
# shell's mv, rm and rmdir (the program's installer writes the journal; the
# program confirms a trial itself). The same rule as the host supervisor's
# (App_Src/proc/App/update/update_journal.h); the installer's tests run both
# on the same journals.
#
#   install-journal.sh step DIR     before every start of the program in DIR
#                                   (/kvlpro): count a new program's start,
#                                   bring the previous program back after two
#                                   that did not confirm, or undo a swap cut
#                                   short; prints the console line, if any
#   install-journal.sh starts DIR   starts of the new program so far, -1 when
#                                   no trial is running
# Every step can be repeated after a power failure.
TRIAL_STARTS=2
PACKAGE=NUVA-2900P.tar.gz

# "trial N" -> N, anything else -> -1.
trial_count() {
  [ -f "$1/.update/state" ] || { echo -1; return; }
  s=$(cat "$1/.update/state" 2>/dev/null)
  n=${s#trial }
  case "$s" in
    "trial "*)
      case "$n" in
        ''|*[!0-9]*) echo -1 ;;
        *) n=${n#"${n%%[!0]*}"}; echo "${n:-0}" ;;  # no leading zeros (no octal)
      esac ;;
    *) echo -1 ;;
  esac
}

# A small file whole: a temporary, flushed, then renamed over the path.
write_atomic() {
  printf '%s\n' "$2" >"$1.tmp" && sync && mv -f "$1.tmp" "$1"
}

write_status() {
  mkdir -p "$1/DOWN"
  write_atomic "$1/DOWN/STATUS.TXT" "$2"
}

# prev back into place, the added paths removed, then the journal.
restore() { # DIR keep-package(1|0)
  j=$1/.update
  if [ -d "$j/prev" ]; then
    (cd "$j/prev" && find . ! -type d) | while IFS= read -r f; do
      f=${f#./}
      mkdir -p "$(dirname "$1/$f")"
      mv -f "$j/prev/$f" "$1/$f"
    done
  fi
  if [ -f "$j/new-files" ]; then
    while IFS= read -r f; do
      case "$f" in
        '') ;;
        */) rmdir "$1/$f" 2>/dev/null ;;
        *) rm -f "$1/$f" 2>/dev/null ;;
      esac
    done <"$j/new-files"
  fi
  if [ -e "$j/package.tar.gz" ] || [ -L "$j/package.tar.gz" ]; then
    if [ "$2" = 1 ]; then
      mkdir -p "$1/DOWN"
      mv -f "$j/package.tar.gz" "$1/DOWN/$PACKAGE"
    else
      rm -f "$j/package.tar.gz"
    fi
  fi
  sync
  rm -f "$j/state"
  sync
  rm -rf "$j"
  sync
}

step() { # DIR
  [ -e "$1/.update/state" ] || [ -L "$1/.update/state" ] || return 0
  n=$(trial_count "$1")
  if [ "$n" -lt 0 ]; then
    restore "$1" 1
    line="INSTALL UNDONE: the install was cut short; the previous program stays and the package waits"
  elif [ "$n" -ge $TRIAL_STARTS ]; then
    restore "$1" 0
    line="ROLLED BACK: the new program did not reach the idle screen with the POS link in $TRIAL_STARTS starts; the previous program is back"
  else
    write_atomic "$1/.update/state" "trial $((n + 1))"
    echo "update: new program on trial, start $((n + 1)) of $TRIAL_STARTS"
    return 0
  fi
  write_status "$1" "$line"
  echo "update: $line"
}

case "$1" in
  step) [ -n "$2" ] && step "$2" ;;
  starts) [ -n "$2" ] && trial_count "$2" ;;
  *) echo "usage: $0 step|starts DIR" >&2; exit 2 ;;
esac
