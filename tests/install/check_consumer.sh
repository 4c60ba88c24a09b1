#!/usr/bin/env bash
# The three libraries as the unit gets them: installed into a staging prefix
# (multiarch library folder), each with its SONAME link and pkg-config file;
# a program built with pkg-config against them links by SONAME and runs
# (through NUVA_EMULATOR in a cross build).
#   check_consumer.sh BUILD_DIR C_COMPILER READELF LIBDIR [EXTRA_C_FLAGS]
set -euo pipefail
build=$1 cc=$2 readelf=$3 libdir=$4 extra=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" --component libraries >/dev/null
lib=$stage/$libdir
rc=0
for so in liborva_crypt-3.0.so.3 liborva_dukpt_cli-3.0.so.3 libcardreader.so; do
  base=${so%%.so*}.so
  [ -L "$lib/$base" ] || { echo "no link name $lib/$base"; rc=1; }
done
for name in orva_crypt-3.0 orva_dukpt_cli-3.0 libcardreader; do
  [ -f "$lib/pkgconfig/$name.pc" ] || { echo "no $libdir/pkgconfig/$name.pc"; rc=1; }
done
[ $rc = 0 ] || exit 1
flags=$(PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH= pkg-config --cflags --libs \
        orva_crypt-3.0 orva_dukpt_cli-3.0 libcardreader)
# shellcheck disable=SC2086  # pkg-config's words
# shellcheck disable=SC2086  # the extra flags are words too
"$cc" -std=c11 -Wall -Wextra -Werror $extra -o "$stage/consumer" "$here/consumer.c" $flags
needed=$("$readelf" -d "$stage/consumer" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for l in liborva_crypt-3.0.so.3 liborva_dukpt_cli-3.0.so.3; do
  grep -qx "$l" <<<"$needed" || { echo "consumer does not need $l by its SONAME:"; echo "$needed"; rc=1; }
done
grep -q '^libcardreader\.so\.' <<<"$needed" || { echo "consumer does not need libcardreader by its SONAME"; rc=1; }
[ $rc = 0 ] || exit 1
if [ -n "${NUVA_EMULATOR:-}" ]; then
  "$NUVA_EMULATOR" -E "LD_LIBRARY_PATH=$lib" "$stage/consumer"
else
  LD_LIBRARY_PATH=$lib "$stage/consumer"
fi
