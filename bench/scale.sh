#!/usr/bin/env bash
# Builds and runs the scale benchmarks (Release, build/bench) and writes their
# JSON, the report (the "Scale" tables of BENCHMARKS.md) and the fill plot:
#   bench/scale.sh [RESULTS_DIR]      default build/bench/results-scale
# Environment:
#   SCALE_CAP=S          seconds a fill, the 1 M-record memory run or a tool
#                        run may take before it is stopped and reported as
#                        not finished (default 60)
#   SCALE_TOOL_NAMES=N   names in the tool's input file (default 1048576)
#   SCALE_BEFORE_HITS=BIN  bench_hits of an earlier build: its pure-hit runs
#                        alternate with this build's, one repetition each, so
#                        both see the same load; the before/after hit rows
#                        compare the two
#   SCALE_BEFORE=FILE    without SCALE_BEFORE_HITS: bench_hits JSON of an
#                        earlier build for those rows (default
#                        bench/results/hits-before.json)
#   SCALE_BEFORE_RUN=DIR the results of an earlier run of this script: its
#                        figures get a column of the goals table and its
#                        library a line in the plot
#   SCALE_OTHER_SCALE=BIN  bench_scale of another build (say, this code with
#                        one unit taken back): its crawler and stream runs
#                        alternate with this build's, one repetition each,
#                        and the report sets the two side by side
#   SCALE_SMOKE=1        tiny sizes and times (the CI smoke run)
# Every figure is a ratio against a baseline measured in the same run; run it
# on a quiet machine all the same.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SCALE_BUILD:-build/bench}
out=${1:-$build/results-scale}
cap=${SCALE_CAP:-60}
names=${SCALE_TOOL_NAMES:-1048576}
before=${SCALE_BEFORE:-bench/results/hits-before.json}
smoke=${SCALE_SMOKE:-0}
mkdir -p "$out"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDNSRESOLVER_BUILD_BENCHMARKS=ON \
  -DDNSRESOLVER_BUILD_TESTS=OFF -DDNSRESOLVER_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"${SCALE_JOBS:-6}" --target bench_scale bench_hits dnsresolve_instant \
  >/dev/null
bin=$build/bench

if [ "$smoke" = 1 ]; then
  scale_flags=(--smoke)
  hits_flags=(--smoke --sizes=100 --benchmark_min_time=0.001)
  memory_records=1024
  tool_threads=4
  names=${SCALE_TOOL_NAMES:-2000}
else
  scale_flags=()
  hits_flags=(--sizes=1000 --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true)
  memory_records=1048576
  tool_threads=32
fi

echo "== crawler mix, publication stream, fill (cap ${cap} s)"
"$bin/bench_scale" "${scale_flags[@]}" --cap="$cap" --out="$out/scale.json"

if [ -n "${SCALE_OTHER_SCALE:-}" ]; then
  echo "== crawler mix and stream, alternating with $SCALE_OTHER_SCALE"
  rounds=3 seconds=2
  [ "$smoke" = 1 ] && rounds=1 seconds=0.05
  for round in $(seq "$rounds"); do
    for side in other now; do
      exe=$bin/bench_scale
      [ "$side" = other ] && exe=$SCALE_OTHER_SCALE
      "$exe" "${scale_flags[@]}" --workloads=crawler,stream --repetitions=1 --seconds="$seconds" \
        --out="$out/alternate-$side-$round.json"
    done
  done
fi

echo "== pure hits"
if [ -n "${SCALE_BEFORE_HITS:-}" ]; then
  # Alternate the two builds, one repetition per round; merge each side's rounds.
  rounds=3
  [ "$smoke" = 1 ] && rounds=1
  for round in $(seq "$rounds"); do
    for side in before now; do
      exe=$bin/bench_hits
      [ "$side" = before ] && exe=$SCALE_BEFORE_HITS
      "$exe" "${hits_flags[@]/--benchmark_repetitions=3/--benchmark_repetitions=1}" \
        --benchmark_filter='^hits/' --benchmark_out_format=json \
        --benchmark_out="$out/hits-$side-$round.json" >"$out/hits-$side-$round.log"
    done
  done
  for side in before now; do
    python3 - "$out/hits-$side".json "$out/hits-$side"-*.json <<'PY'
import json, sys
docs = [json.load(open(p)) for p in sys.argv[2:]]
merged = {"context": docs[0]["context"], "benchmarks": [b for d in docs for b in d["benchmarks"]]}
json.dump(merged, open(sys.argv[1], "w"), indent=1)
PY
  done
  mv "$out/hits-now.json" "$out/hits.json"
  before=$out/hits-before.json
else
  "$bin/bench_hits" "${hits_flags[@]}" --benchmark_filter='^hits/' \
    --benchmark_out_format=json --benchmark_out="$out/hits.json" >"$out/hits.log"
fi

echo "== bytes per record at $memory_records records (cap ${cap} s)"
rm -f "$out/memory.json"
if ! timeout "$cap" "$bin/bench_hits" --sizes=100 --memory-records="$memory_records" \
  --benchmark_filter='^memory/' --benchmark_out_format=json \
  --benchmark_out="$out/memory.json" >"$out/memory.log" 2>&1; then
  echo "did not finish in $cap s"
  rm -f "$out/memory.json"
fi

echo "== the tool on $names distinct names, $tool_threads threads (cap ${cap} s each)"
input=$out/names-$names.txt
[ -s "$input" ] || "$bin/bench_scale" --write-names="$input" --count="$names"
entries=()
for mode in direct cached; do
  flags=(--no-cache)
  [ "$mode" = cached ] && flags=(--cache-size "$names")
  start=$(date +%s.%N)
  rc=0
  timeout "$cap" "$bin/dnsresolve_instant" -q --stats -j "$tool_threads" "${flags[@]}" \
    -f "$input" 2>"$out/tool-$mode.log" || rc=$?
  end=$(date +%s.%N)
  seconds=$(awk "BEGIN { printf \"%.3f\", $end - $start }")
  finished=true failures=0
  case $rc in
    0) ;;
    124) finished=false ;;
    *) failures=1 ;;  # some name failed, or the tool could not run
  esac
  rate=$(sed -n 's/^lookups per second: *//p' "$out/tool-$mode.log")
  wall=$(sed -n 's/^wall time: *\([0-9.]*\) s/\1/p' "$out/tool-$mode.log")
  echo "$mode: exit $rc, ${seconds} s"
  entries+=("{\"name\":\"tool/$mode/n:$names\",\"mode\":\"$mode\",\"n\":$names,\"threads\":$tool_threads,\"finished\":$finished,\"cap_seconds\":$cap,\"seconds\":$seconds,\"tool_wall_seconds\":${wall:-null},\"lookups_per_second\":${rate:-null},\"failures\":$failures}")
done
(IFS=,; echo "{\"benchmarks\":[${entries[*]}]}") >"$out/tool.json"

report_flags=()
[ -f "$before" ] && report_flags=(--before "$before")
[ -n "${SCALE_BEFORE_RUN:-}" ] && report_flags+=(--before-run "$SCALE_BEFORE_RUN")
python3 bench/scale_report.py "${report_flags[@]}" "$out" | tee "$out/report-scale.md"
if [ "$smoke" = 1 ]; then
  shopt -s nullglob
  python3 bench/report.py --check "$out/scale.json" "$out/tool.json" "$out/hits.json" \
    "$out/memory.json" "$out"/alternate-*.json
else
  bench/plot_fill.sh "$out" "$out/fill.png" ${SCALE_BEFORE_RUN:+"$SCALE_BEFORE_RUN"}
fi
