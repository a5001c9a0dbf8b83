#!/usr/bin/env bash
# Builds and runs the consumer project against an installed dnsresolver, once
# through its CMake package and once through pkg-config, and checks that every
# installed header compiles on its own.
#
# Usage: check.sh PREFIX [SCRATCH_DIR]
set -euo pipefail
prefix=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=${2:-$(mktemp -d "${TMPDIR:-/tmp}/dnsr-consumer.XXXXXX")}
mkdir -p "$scratch"
cxx=${CXX:-g++}

echo "== installed headers compile alone"
headers=0
for header in "$prefix"/include/dnsresolver/*.h; do
  echo "#include <dnsresolver/$(basename "$header")>" |
    "$cxx" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror \
      -I"$prefix/include" -x c++ - ||
    { echo "FAIL: $(basename "$header") does not compile alone" >&2; exit 1; }
  headers=$((headers + 1))
done
echo "ok: $headers headers"

echo "== find_package(dnsresolver CONFIG REQUIRED)"
cmake -S "$here" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=Release >"$scratch/cmake.log" ||
  { cat "$scratch/cmake.log"; exit 1; }
cmake --build "$scratch/cmake" >>"$scratch/cmake.log" || { cat "$scratch/cmake.log"; exit 1; }
"$scratch/cmake/consumer"

echo "== pkg-config --cflags --libs dnsresolver"
pc=$(find "$prefix" -name dnsresolver.pc -print -quit)
[[ -n $pc ]] || { echo "FAIL: no dnsresolver.pc under $prefix" >&2; exit 1; }
PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs dnsresolver)
libdir=$(pkg-config --variable=libdir dnsresolver)
echo "flags: $flags"
# shellcheck disable=SC2086  # the flags are words
"$cxx" -std=c++20 -Wall -Wextra -o "$scratch/consumer-pc" "$here/main.cpp" $flags \
  -Wl,-rpath,"$libdir"
"$scratch/consumer-pc"

if [[ -x $prefix/bin/dnsresolve ]]; then
  echo "== installed dnsresolve"
  out=$("$prefix/bin/dnsresolve" --no-progress localhost)
  echo "$out"
  [[ $out == localhost$'\t'ok$'\t'127.* ]] || { echo "FAIL: dnsresolve localhost" >&2; exit 1; }
fi
echo "consumer check passed"
