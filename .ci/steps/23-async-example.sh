#!/usr/bin/env bash
# The README's install commands (the release preset) into a scratch prefix,
# then examples/async_crawl built against that install through its own
# CMakeLists.txt and run inside a private namespace whose hosts file holds
# the names it asks: every seed resolves, every link of a resolved name is
# asked once (chained from its completion, two deep), a failed name's links
# are not.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source .ci/lib.sh
dnsr_need util-linux mount iproute2

if [[ ${DNSR_EXAMPLE_INSIDE:-} == 1 ]]; then
  work=$1 program=$2
  dnsr_private_names "$work" $'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n'
  # 40 pages, each linking to an item page that links to a detail page, all
  # linking to one shared name; one seed the hosts file lacks, whose link is
  # never asked. Appended in place: /etc/hosts is bound to this file.
  for ((i = 1; i <= 40; i++)); do
    echo "10.8.1.$i page$i.example.test"
    echo "10.8.2.$i item$i.example.test"
    echo "10.8.3.$i detail$i.example.test"
    echo "page$i.example.test item$i.example.test shared.example.test" >>"$work/input"
    echo "item$i.example.test detail$i.example.test shared.example.test" >>"$work/links"
  done >>"$work/hosts"
  printf '10.8.0.1 shared.example.test\nfd00:8::1 shared.example.test\n' >>"$work/hosts"
  echo "missing.example.test never.example.test" >>"$work/input"
  cat "$work/links" >>"$work/input"
  status=0
  "$program" "$work/input" 8 >"$work/out" || status=$?
  tail -n 1 "$work/out"
  # Exit 1: one name failed. Every name once: 40 x 3 + shared + missing.
  [[ $status == 1 ]]
  [[ $(grep -c $'\t' "$work/out") == 122 ]]
  [[ $(cut -f1 "$work/out" | sort | uniq -d | wc -l) == 0 ]]
  grep -q $'^detail17.example.test\tOK\t10.8.3.17\tvia item17.example.test$' "$work/out"
  grep -q $'^page40.example.test\tOK\t10.8.1.40$' "$work/out"
  grep -q $'^item17.example.test\tOK\t10.8.2.17\tvia page17.example.test$' "$work/out"
  grep -Eq $'^shared.example.test\tOK\t(10.8.0.1 fd00:8::1|fd00:8::1 10.8.0.1)\tvia (page|item)[0-9]+.example.test$' \
    "$work/out"
  grep -q $'^missing.example.test\t[A-Z_]*\t-$' "$work/out"
  if grep -q '^never' "$work/out"; then exit 1; fi
  grep -q '^122 names asked (41 seeds, 81 found through links): 121 resolved, 1 failed; at most [1-8] pending' \
    "$work/out"
  exit 0
fi

start=$SECONDS
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dnsr-async-example.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
{
  cmake --preset release
  cmake --build --preset release
  cmake --install build/release --prefix "$scratch/prefix"
  cmake -S examples/async_crawl -B "$scratch/build" -DCMAKE_PREFIX_PATH="$scratch/prefix"
  cmake --build "$scratch/build"
} >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }
mkdir "$scratch/work"
DNSR_EXAMPLE_INSIDE=1 unshare -m -n -- "$0" "$scratch/work" "$scratch/build/async_crawl"
echo "async example: passed in $((SECONDS - start)) s"
