#!/usr/bin/env bash
# Installs what is missing, builds ozt and shows its command tree.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${OZT_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "${OZT_JOBS:-2}" --target ozt
"$build/ozt" --help
