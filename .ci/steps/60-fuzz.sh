#!/usr/bin/env bash
# Model-based fuzzing of the containers: builds the libFuzzer target with
# clang (address + undefined sanitizers) in build/fuzz and runs it for a
# fixed number of runs from a fixed seed. DNSR_FUZZ_RUNS sets the count.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source .ci/lib.sh
dnsr_need clang libclang-rt-14-dev

runs=${DNSR_FUZZ_RUNS:-500000}
start=$SECONDS
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DDNSRESOLVER_BUILD_FUZZERS=ON -DDNSRESOLVER_BUILD_TESTS=OFF -DDNSRESOLVER_BUILD_TOOLS=OFF \
  -DDNSRESOLVER_WERROR=ON >/dev/null
cmake --build build/fuzz --target container_fuzzer -j 2 >/dev/null
built=$SECONDS

corpus=build/fuzz/corpus
rm -rf "$corpus" && mkdir -p "$corpus"
log=build/fuzz/container_fuzzer.log
if ! build/fuzz/tests/fuzz/container_fuzzer -runs="$runs" -seed=1 -max_len=512 \
    -artifact_prefix=build/fuzz/ "$corpus" >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "fuzz: container_fuzzer FAILED (input saved under build/fuzz/)"
  exit 1
fi
done_line=$(grep -E '^Done [0-9]+ runs' "$log" || true)
echo "fuzz: container_fuzzer: ${done_line:-?}; corpus $(ls "$corpus" | wc -l) inputs;" \
  "build $((built - start)) s, run $((SECONDS - built)) s"
