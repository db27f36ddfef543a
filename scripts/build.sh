#!/usr/bin/env bash
# Builds targets in the shared build directory, one build at a time on this machine:
#   scripts/build.sh [ninja targets...]
# The default is one optimised build in `build`, the one scripts/demo.sh and scripts/test.sh
# use too, so that running both compiles each file once. OZT_BUILD_DIR picks another build
# directory and OZT_BUILD_TYPE its CMake build type when it is first configured (default
# Release; a directory already configured keeps its type), e.g. for debugging:
#   OZT_BUILD_DIR=build-debug OZT_BUILD_TYPE=Debug scripts/build.sh ozt ozt_compiler_tests
# OZT_BUILD_LOCK names another lock file than the machine-wide one (for tests of this script).
# OZT_CMAKE_ARGS adds configure options, e.g. for the fuzz build (see fuzz/CMakeLists.txt).
# Several checkouts of the project share one compiler cache when ccache is installed;
# paths are made relative to the checkout so that identical sources hit the cache.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OZT_BUILD_DIR:-build}
type=${OZT_BUILD_TYPE:-Release}
extra=${OZT_CMAKE_ARGS:-}
launcher=""
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
exec flock "${OZT_BUILD_LOCK:-/tmp/ozt-build.lock}" bash -c '
  build=$1 type=$2 launcher=$3 extra=$4; shift 4
  [ -f "$build/build.ninja" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" $launcher $extra >/dev/null
  ninja -C "$build" -j2 "$@"' _ "$build" "$type" "$launcher" "$extra" "$@"
