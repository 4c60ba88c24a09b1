#!/usr/bin/env bash
# Builds an installable, signed program package from the current build:
#   scripts/make-package.sh [release|debug|asan] [OUT.tar.gz] [--root DIR | --key FILE]
# The package is a gzip-compressed tar archive whose members are relative to
# /kvlpro, the layout the unit's installer unpacks: the program NUVA-2900P,
# its shared libraries under lib/ (the crypto and DUKPT libraries and the
# card-reader library, each as one file under its SONAME: packages hold no
# links) and the skin, sounds and start-up picture; then the signature
# trailer of `nuva-keyhost sign-package`. The signing key is FILE, else the
# development key of ROOT/keyhost (ROOT: --root, $NUVA_ROOT, build/KIND/root;
# `nuva-run prepare` makes it). Send the package with `nuva-pos tms OUT
# VERSION` or `nuva-run sx OUT` on the download screen.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=release
out=""
sign=()
while [ $# -gt 0 ]; do
  case "$1" in
    release|debug|asan) kind=$1 ;;
    --root|--key) [ $# -ge 2 ] || { echo "make-package: $1 needs a value" >&2; exit 2; }; sign+=("$1" "$2"); shift ;;
    -*) echo "usage: $0 [release|debug|asan] [OUT.tar.gz] [--root DIR | --key FILE]" >&2; exit 2 ;;
    *) out=$1 ;;
  esac
  shift
done
build=build/$kind
out=${out:-$build/NUVA-2900P.tar.gz}
[ -x "$build/bin/NUVA-2900P" ] || { echo "make-package: build $kind first (scripts/build.sh $kind)" >&2; exit 1; }
[ -x "$build/bin/nuva-keyhost" ] || { echo "make-package: build nuva-keyhost first (scripts/build.sh $kind nuva-keyhost)" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 0755 "$build/bin/NUVA-2900P" "$stage/NUVA-2900P"
mkdir -p "$stage/lib"
for lib in liborva_crypt-3.0 liborva_dukpt_cli-3.0 libcardreader; do
  real=$(readlink -f "$build/lib/$lib.so")
  soname=$(objdump -p "$real" | sed -n 's/^ *SONAME *//p')
  install -m 0644 "$real" "$stage/lib/${soname:-$lib.so}"
done
cp -R "$build/share/nuva-root/kvlpro/." "$stage/"
if find "$stage" -type l | grep -q .; then echo "make-package: links in the package tree" >&2; exit 1; fi
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$stage.tar.gz" .
trap 'rm -rf "$stage" "$stage.tar.gz"' EXIT
"$build/bin/nuva-keyhost" sign-package "$stage.tar.gz" "$out" "${sign[@]}" >/dev/null
echo "$out"
