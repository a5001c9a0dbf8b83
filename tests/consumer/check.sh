#!/usr/bin/env bash
# Builds and runs the consumer program (main.cpp: its own int32, status_t,
# B_OK, ... beside the library; own_platform.cpp: its own create_sem and
# platform_time) in C++17 and C++20 three ways: against an
# installed package through find_package, through pkg-config, and with this
# source tree added by add_subdirectory. First checks that every installed
# header compiles on its own, and the public header also as C++17.
#
# Usage: check.sh PREFIX [SCRATCH_DIR]
set -euo pipefail
prefix=$(realpath "$1")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_tree=$(cd "$here/../.." && pwd)
scratch=${2:-$(mktemp -d "${TMPDIR:-/tmp}/dnsr-consumer.XXXXXX")}
mkdir -p "$scratch"
cxx=${CXX:-g++}
warn=(-Wall -Wextra -Wpedantic -Werror)

compile_alone() {  # HEADER STD
  echo "#include <dnsresolver/$1>" |
    "$cxx" -std="c++$2" -fsyntax-only "${warn[@]}" -I"$prefix/include" -x c++ - ||
    { echo "FAIL: $1 does not compile alone as C++$2" >&2; exit 1; }
}

echo "== installed headers compile alone"
headers=0
for header in "$prefix"/include/dnsresolver/*.h; do
  compile_alone "$(basename "$header")" 20
  headers=$((headers + 1))
done
compile_alone DNSResolver.h 17
echo "ok: $headers headers as C++20, DNSResolver.h as C++17"

run_both() {  # DIR: runs consumer_cxx17 and consumer_cxx20 built there
  "$1/consumer_cxx17"
  "$1/consumer_cxx20"
}

cmake_consumer() {  # NAME EXTRA_ARGS...
  local dir=$scratch/$1
  shift
  cmake -S "$here" -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release "$@" \
    >"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  cmake --build "$dir" -j "${DNSR_JOBS:-4}" >>"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  run_both "$dir"
}

echo "== find_package(dnsresolver CONFIG REQUIRED)"
cmake_consumer package -DCMAKE_PREFIX_PATH="$prefix"

echo "== pkg-config --cflags --libs dnsresolver"
pc=$(find "$prefix" -name dnsresolver.pc -print -quit)
[[ -n $pc ]] || { echo "FAIL: no dnsresolver.pc under $prefix" >&2; exit 1; }
PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
flags=$(pkg-config --cflags --libs dnsresolver)
libdir=$(pkg-config --variable=libdir dnsresolver)
echo "flags: $flags"
mkdir -p "$scratch/pkg-config"
for std in 17 20; do
  # shellcheck disable=SC2086  # the flags are words
  "$cxx" -std="c++$std" "${warn[@]}" -o "$scratch/pkg-config/consumer_cxx$std" "$here/main.cpp" \
    "$here/own_platform.cpp" $flags -ldl -Wl,-rpath,"$libdir"
done
run_both "$scratch/pkg-config"

echo "== add_subdirectory(dnsresolver)"
cmake_consumer subdirectory -DDNSRESOLVER_SOURCE_TREE="$source_tree"
echo "ok: the subproject brought the library alone (no tests, tools or benchmarks)"

if [[ -x $prefix/bin/dnsresolve ]]; then
  echo "== installed dnsresolve"
  out=$("$prefix/bin/dnsresolve" --no-progress localhost)
  echo "$out"
  [[ $out == localhost$'\t'OK$'\t'127.* ]] || { echo "FAIL: dnsresolve localhost" >&2; exit 1; }
fi
echo "consumer check passed"
