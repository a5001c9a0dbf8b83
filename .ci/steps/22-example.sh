#!/usr/bin/env bash
# The README's install commands (the release preset) into a scratch prefix,
# then examples/parallel_lookup built against that install through its own
# CMakeLists.txt and run inside a private namespace whose hosts file holds
# the names it asks: every name must resolve, once per name.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source .ci/lib.sh
dnsr_need util-linux mount iproute2

if [[ ${DNSR_EXAMPLE_INSIDE:-} == 1 ]]; then
  work=$1 program=$2
  dnsr_private_names "$work" $'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n'
  # Appended in place: /etc/hosts is bound to this file.
  for ((i = 1; i <= 200; i++)); do echo "10.7.$((i / 256)).$((i % 256)) host$i.example.test"; done \
    >>"$work/hosts"
  sed -n 's/^10\.[0-9.]* //p' "$work/hosts" >"$work/names"
  "$program" "$work/names" 8 >"$work/out"
  tail -n 1 "$work/out"
  grep -q $'^host200.example.test\tOK\t10.7.0.200$' "$work/out"
  grep -q '^8 threads x 200 names: 1600 lookups; 200 system resolutions,' "$work/out"
  exit 0
fi

start=$SECONDS
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dnsr-example.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
{
  cmake --preset release
  cmake --build --preset release
  cmake --install build/release --prefix "$scratch/prefix"
  cmake -S examples/parallel_lookup -B "$scratch/build" -DCMAKE_PREFIX_PATH="$scratch/prefix"
  cmake --build "$scratch/build"
} >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
mkdir "$scratch/work"
DNSR_EXAMPLE_INSIDE=1 unshare -m -n -- "$0" "$scratch/work" "$scratch/build/parallel_lookup"
echo "example: passed in $((SECONDS - start)) s"
