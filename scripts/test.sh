#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${OZT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${OZT_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$build" -j "${OZT_JOBS:-2}"
cd "$build"
ctest --output-on-failure -j "${OZT_JOBS:-2}" --timeout 600
