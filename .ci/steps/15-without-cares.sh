#!/usr/bin/env bash
# The library, the tool and the unit suite built without c-ares
# (-DDNSRESOLVER_WITH_CARES=OFF): everything builds, every test passes, the
# library does not link c-ares, and it exports the same symbols.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source .ci/lib.sh
start=$SECONDS
build=build/nocares
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DDNSRESOLVER_WITH_CARES=OFF \
  -DDNSRESOLVER_BUILD_TESTS=ON -DDNSRESOLVER_WERROR=ON >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "${DNSR_JOBS:-6}" >"$build.build.log" 2>&1 ||
  { tail -50 "$build.build.log"; exit 1; }
if ldd "$build/libdnsresolver.so" | grep -q cares; then
  echo "without-cares: libdnsresolver.so links c-ares"
  exit 1
fi
cmake/check-exports.sh "$build/libdnsresolver.so"
ctest --test-dir "$build" -LE integration -j "${DNSR_JOBS:-6}" --output-on-failure
echo "without-cares: passed in $((SECONDS - start)) s"
