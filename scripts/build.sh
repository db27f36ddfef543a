#!/usr/bin/env bash
# Builds targets in the shared build directory, one build at a time on this machine:
#   scripts/build.sh [ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OZT_BUILD_DIR:-build}
exec flock /tmp/ozt-build.lock bash -c '
  [ -f "$0/build.ninja" ] || cmake -S . -B "$0" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
  ninja -C "$0" -j2 "${@}"' "$build" "$@"
