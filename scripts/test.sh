#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test with CTest. The build goes
# through scripts/build.sh, in the build directory and type that scripts/demo.sh uses, so
# what the demo compiled is not compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${OZT_BUILD_DIR:-build}
OZT_BUILD_DIR=$build bash scripts/build.sh
cd "$build"
ctest --output-on-failure -j "${OZT_JOBS:-2}" --timeout 600
