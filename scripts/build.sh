#!/usr/bin/env bash
# Builds targets in the shared build directory, one build at a time on this machine:
#   scripts/build.sh [ninja targets...]
# OZT_BUILD_DIR picks another build directory and OZT_BUILD_TYPE its CMake build type when
# it is first configured (default Debug); benchmarks want an optimised one:
#   OZT_BUILD_DIR=build-release OZT_BUILD_TYPE=Release scripts/build.sh ozt_images_bench
# OZT_CMAKE_ARGS adds configure options, e.g. for the fuzz build (see fuzz/CMakeLists.txt).
# Several checkouts of the project share one compiler cache when ccache is installed;
# paths are made relative to the checkout so that identical sources hit the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OZT_BUILD_DIR:-build}
type=${OZT_BUILD_TYPE:-Debug}
extra=${OZT_CMAKE_ARGS:-}
launcher=""
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
exec flock /tmp/ozt-build.lock bash -c '
  build=$1 type=$2 launcher=$3 extra=$4; shift 4
  [ -f "$build/build.ninja" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" $launcher $extra >/dev/null
  ninja -C "$build" -j2 "$@"' _ "$build" "$type" "$launcher" "$extra" "$@"
