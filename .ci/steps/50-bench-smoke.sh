#!/usr/bin/env bash
# Builds the benchmarks and runs each once at tiny sizes, so that they keep
# building and working: every benchmark must run without error, library hits
# must not allocate, the herd must make one resolution. No timing is checked.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh
dnsr_need libbenchmark-dev python3

start=$SECONDS
build=build/bench-smoke
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDNSRESOLVER_BUILD_BENCHMARKS=ON \
  -DDNSRESOLVER_BUILD_TESTS=OFF -DDNSRESOLVER_BUILD_TOOLS=OFF -DDNSRESOLVER_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_hits bench_cache bench_direct bench_lock \
  bench_async bench_pending bench_source >/dev/null

out=$build/results
mkdir -p "$out"
for b in bench_hits bench_cache bench_direct bench_lock; do
  echo "-- $b --smoke"
  "$build/bench/$b" --smoke --benchmark_min_time=0.001 --benchmark_format=console \
    --benchmark_out_format=json --benchmark_out="$out/$b.json" >"$out/$b.log" 2>&1 || {
    cat "$out/$b.log"
    echo "$b exited with an error"
    exit 1
  }
done
python3 bench/report.py --check "$out"/bench_*.json
# The asynchronous hits and the cost of pending lookups: each runs and ends
# well (their figures are read in BENCHMARKS.md, not here).
"$build/bench/bench_async" --smoke --benchmark_min_time=0.001 >"$out/async.log" 2>&1 || {
  cat "$out/async.log"
  echo "bench_async exited with an error"
  exit 1
}
"$build/bench/bench_pending" --smoke >"$out/pending.log" 2>&1 || {
  cat "$out/pending.log"
  echo "bench_pending exited with an error"
  exit 1
}
# Hits through each source: it resolves its names through its own dnsmasq,
# so it runs in the integration tests' private namespace (77: skipped there).
status=0
tests/integration/run-in-namespace.sh "$build/bench/bench_source" --smoke \
  --benchmark_min_time=0.001 >"$out/source.log" 2>&1 || status=$?
if ((status == 77)); then
  tail -1 "$out/source.log"
elif ((status != 0)); then
  cat "$out/source.log"
  echo "bench_source exited with an error"
  exit 1
fi
echo "bench smoke took $((SECONDS - start)) s"
