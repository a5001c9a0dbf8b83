#!/usr/bin/env bash
# Builds the benchmarks (Release, build/bench), runs them all at full size and
# writes their JSON, the report (the tables of BENCHMARKS.md) and the plot:
#   bench/run.sh [RESULTS_DIR]      default build/bench/results
# Run it on a quiet machine: every figure is a ratio inside one run, but other
# load still adds noise.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
out=${1:-$build/results}
mkdir -p "$out"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDNSRESOLVER_BUILD_BENCHMARKS=ON \
  -DDNSRESOLVER_BUILD_TESTS=OFF -DDNSRESOLVER_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_hits bench_cache bench_direct bench_lock

common=(--benchmark_out_format=json --benchmark_enable_random_interleaving=true)
"$build/bench/bench_hits" "${common[@]}" --benchmark_repetitions=3 \
  --benchmark_out="$out/hits.json"
"$build/bench/bench_cache" "${common[@]}" --benchmark_repetitions=3 \
  --benchmark_out="$out/cache.json"
"$build/bench/bench_direct" "${common[@]}" --benchmark_repetitions=10 \
  --benchmark_out="$out/direct.json"
"$build/bench/bench_lock" "${common[@]}" --benchmark_repetitions=5 \
  --benchmark_out="$out/lock.json"

python3 bench/report.py "$out" | tee "$out/report.md"
bench/plot_hits.sh "$out" "$out/hits.png"
