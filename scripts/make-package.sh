#!/usr/bin/env bash
# Builds an installable program package from the current build:
#   scripts/make-package.sh [release|debug|asan] [OUT.tar.gz]
# The package is a gzip-compressed tar archive whose members are relative to
# /kvlpro, the layout the unit's installer unpacks: the program NUVA-2900P,
# its shared libraries under lib/ (the crypto and DUKPT libraries and the
# card-reader library) and the skin, sounds and start-up picture. Send it
# with `nuva-pos tms OUT VERSION` or `nuva-run sx OUT` on the download screen.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
out=${2:-build/$kind/NUVA-2900P.tar.gz}
build=build/$kind
[ -x "$build/bin/NUVA-2900P" ] || { echo "make-package: build $kind first (scripts/build.sh $kind)" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 0755 "$build/bin/NUVA-2900P" "$stage/NUVA-2900P"
mkdir -p "$stage/lib"
for f in "$build"/lib/liborva_crypt-3.0.so* "$build"/lib/liborva_dukpt_cli-3.0.so* "$build"/lib/libcardreader.so*; do
  cp -P "$f" "$stage/lib/"
done
cp -R "$build/share/nuva-root/kvlpro/." "$stage/"
tar -C "$stage" --owner=0 --group=0 --numeric-owner -czf "$out" .
echo "$out"
