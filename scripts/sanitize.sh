#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan (or
# OZT_BUILD_DIR) and runs the whole suite there:
#   bash scripts/sanitize.sh [ctest arguments...]
# Run it before closing work on anything that parses, walks or serves outside input.
#
# The main thread gets the stack the walks over input are sized for (platform/stack.h, 64
# MiB): sanitizer frames are several times larger than optimised ones, and the tests walk
# the deepest input the limits allow on their main thread, where an optimised build needs
# far less than the system's default of 8 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OZT_BUILD_DIR:-build-asan}
OZT_BUILD_DIR=$build OZT_BUILD_TYPE=${OZT_BUILD_TYPE:-Debug} \
  OZT_CMAKE_ARGS="-DOZT_SANITIZE=ON -DOZT_BUILD_BENCH=OFF" bash scripts/build.sh
ulimit -s 65536
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "${OZT_JOBS:-2}" --timeout 1200 "$@"
