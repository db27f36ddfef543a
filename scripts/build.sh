#!/usr/bin/env bash
# Builds targets in the shared build directory, one build at a time on this machine:
#   scripts/build.sh [ninja targets...]
# Several checkouts of the project share one compiler cache when ccache is installed;
# paths are made relative to the checkout so that identical sources hit the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OZT_BUILD_DIR:-build}
launcher=""
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
exec flock /tmp/ozt-build.lock bash -c '
  build=$1 launcher=$2; shift 2
  [ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug $launcher >/dev/null
  ninja -C "$build" -j2 "$@"' _ "$build" "$launcher" "$@"
