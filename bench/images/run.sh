#!/usr/bin/env bash
# Times ozt_images_bench beside sharp and cwebp in the same interleaved rounds (kit/bench.py),
# over the seeded corpus and the 64-derivative plan of kit/make-corpus.sh and make-jobs.sh.
#
#   OZT_BUILD_DIR=build-release OZT_BUILD_TYPE=Release scripts/build.sh ozt_images_bench
#   bash bench/images/run.sh [ROUNDS]          (default 3 counted rounds after 1 warm-up)
#
# The corpus, plan, pre-resized encoder inputs and sharp live in $ANCHORS_DIR (default
# ~/.cache/ozt-anchors) and are made on first use (the corpus takes a few minutes).
# Configurations: A1 sharp one pipeline, A3 sharp two pipelines, B1 cwebp -q 82 serial,
# B2 cwebp two processes (both encode-only from pre-resized inputs), T1 ours on one
# thread, T2 ours on every core. Compare T1 with A1, T2 with A3 and B2.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kit=$here/kit
export ANCHORS_DIR=${ANCHORS_DIR:-$HOME/.cache/ozt-anchors}
rounds=${1:-3}
bin=${OZT_IMAGES_BENCH:-$root/build-release/bench/images/ozt_images_bench}
if [ ! -x "$bin" ]; then
  echo "run.sh: $bin is missing; build it with" >&2
  echo "  OZT_BUILD_DIR=build-release OZT_BUILD_TYPE=Release scripts/build.sh ozt_images_bench" >&2
  exit 1
fi
mkdir -p "$ANCHORS_DIR"
if [ ! -f "$ANCHORS_DIR/corpus/.complete" ]; then
  bash "$kit/make-corpus.sh" "$ANCHORS_DIR/corpus"
  touch "$ANCHORS_DIR/corpus/.complete"
fi
if [ ! -f "$ANCHORS_DIR/prep/.complete" ]; then
  bash "$kit/make-jobs.sh" "$ANCHORS_DIR/corpus" > "$ANCHORS_DIR/jobs.tsv"
  bash "$kit/prep-resized.sh" "$ANCHORS_DIR/jobs.tsv" "$ANCHORS_DIR/prep"
  touch "$ANCHORS_DIR/prep/.complete"
fi
if [ ! -d "$ANCHORS_DIR/sharp/node_modules/sharp" ]; then
  mkdir -p "$ANCHORS_DIR/sharp"
  cp "$kit/package.json" "$kit/package-lock.json" "$ANCHORS_DIR/sharp/"
  (cd "$ANCHORS_DIR/sharp" && npm ci --no-audit --no-fund)
fi
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
python3 "$kit/bench.py" --rounds "$rounds" --warmup 1 --tag ozt --only A1,A3,B1,B2,T1,T2 \
  --extra "T1=$bin --plan JOBS --out OUT --threads 1" --extra "T2=$bin --plan JOBS --out OUT"
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
