#!/usr/bin/env bash
# The main job on a host: builds, prepares a root and runs the terminal in
# host mode under nuva-run (headless unless DISPLAY is set) until stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release
exec build/release/bin/nuva-run up "$@"
