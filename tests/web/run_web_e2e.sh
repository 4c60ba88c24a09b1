#!/usr/bin/env bash
# The browser test of the web view: installs puppeteer-core from the
# lockfile into the build folder when it is not there yet (npm ci; no browser
# download), then drives Debian's chromium with web_e2e.js.
#
# usage: run_web_e2e.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run_web_e2e.sh BUILD_DIR}" && pwd)
for tool in node npm chromium; do
  command -v "$tool" >/dev/null || { echo "run_web_e2e: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
work=$build/web-e2e
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/puppeteer-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
cp "$here/web_e2e.js" "$work/"
exec node "$work/web_e2e.js" "$build"
