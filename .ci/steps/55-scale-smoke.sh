#!/usr/bin/env bash
# Runs the scale benchmarks at tiny sizes through bench/scale.sh, in the build
# of the benchmark smoke step: the crawler mix, the publication stream, the
# fills, the memory run and the instant-resolver tool must run, every lookup
# must return the resolver's answer, and the report must be written. No
# timing is checked.
set -euo pipefail
cd "$(dirname "$0")/../.."
mkdir -p build
start=$SECONDS
# The alternating runs are exercised with this build standing in for the other.
SCALE_SMOKE=1 SCALE_BUILD=build/bench-smoke SCALE_JOBS="$(nproc)" \
  SCALE_OTHER_SCALE=build/bench-smoke/bench/bench_scale \
  bench/scale.sh build/bench-smoke/results-scale >build/bench-smoke-scale.log 2>&1 || {
  cat build/bench-smoke-scale.log
  echo "scale smoke failed"
  exit 1
}
grep -E '^(bench-smoke|FAILED)' build/bench-smoke-scale.log
echo "scale smoke took $((SECONDS - start)) s"
