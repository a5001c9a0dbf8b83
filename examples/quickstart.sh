#!/usr/bin/env bash
# What the cache is for, in one run: builds dnsresolve, then resolves the
# same crawler-like list of lookups twice, through the cache and directly
# (--no-cache), and prints both side by side.
#
# The lookups run in a private mount and network namespace (root, unshare)
# whose hosts file this script generates: a few thousand names, with
# "hosts: files" so the system resolver answers from that file alone.
# Nothing leaves the machine, and every name resolves.
#
# Usage: examples/quickstart.sh    (as root: it installs what is missing)
# Environment: QUICKSTART_NAMES (hosts, default 3000), QUICKSTART_LOOKUPS
# (default 50000), QUICKSTART_THREADS (default: the number of cores).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/quickstart
tool=$build/tools/dnsresolve

if [[ ${QUICKSTART_INSIDE:-} != 1 ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "quickstart: run as root (it installs packages and makes a private network namespace)" >&2
    exit 2
  fi
  source .ci/lib.sh
  dnsr_need cmake make g++ util-linux mount
  echo "== building dnsresolve in $build"
  mkdir -p "$build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDNSRESOLVER_BUILD_TESTS=OFF \
    >"$build/quickstart.log" 2>&1 || { cat "$build/quickstart.log"; exit 1; }
  cmake --build "$build" --target dnsresolve -j "$(nproc)" >>"$build/quickstart.log" 2>&1 ||
    { cat "$build/quickstart.log"; exit 1; }
  QUICKSTART_INSIDE=1 exec unshare -m -n bash "$PWD/examples/quickstart.sh" "$@"
fi

# --- Inside the private namespaces ------------------------------------------
names=${QUICKSTART_NAMES:-3000}
lookups=${QUICKSTART_LOOKUPS:-50000}
threads=${QUICKSTART_THREADS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/dnsr-quickstart.XXXXXX")
source .ci/lib.sh
cleanup() {
  dnsr_unbind_all
  rm -rf "$work"
}
trap cleanup EXIT

# Hosts: a site per line, some with www./cdn./api. names, as a crawl meets
# them. Lookups: a site's popularity falls off with its rank (about 1/rank,
# as links on the web do), so a few sites take most lookups and many are
# asked once or twice. Fixed seed: the same list on every run.
awk -v n="$names" 'BEGIN {
  print "127.0.0.1 localhost"
  split("www cdn api static", kind, " ")
  for (i = 0; i < n; i++)
    printf "10.%d.%d.%d %s.site%d.test\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256,
      kind[i % 4 + 1], i
}' >"$work/hosts"
awk -v n="$names" -v m="$lookups" 'BEGIN {
  srand(20240601)
  split("www cdn api static", kind, " ")
  for (k = 0; k < m; k++) {
    i = int(exp(rand() * log(n)))  # 1 .. n, about 1/rank
    if (i >= n) i = n - 1
    printf "%s.site%d.test\n", kind[i % 4 + 1], i
  }
}' >"$work/lookups"
echo "hosts: files" >"$work/nsswitch.conf"
dnsr_bind "$work/hosts" /etc/hosts
dnsr_bind "$work/nsswitch.conf" /etc/nsswitch.conf
ip link set lo up 2>/dev/null || true

distinct=$(sort -u "$work/lookups" | wc -l)
echo "== $lookups lookups of $distinct distinct names (hosts file: $names names), $threads threads"
# run NAME ARGS...: dnsresolve over the list with --stats; the per-name lines
# go to $work/NAME.out, the figures to $work/NAME.stats.
run() {
  local name=$1
  shift
  local rc=0
  "$tool" --no-progress --stats -j "$threads" -f "$work/lookups" "$@" \
    >"$work/$name.out" 2>"$work/$name.stats" || rc=$?
  if [[ $rc != 0 ]] || grep -qv $'\tok\t' "$work/$name.out"; then
    echo "quickstart: the $name run did not resolve every name (exit $rc):" >&2
    grep -v $'\tok\t' "$work/$name.out" | head -5 >&2
    cat "$work/$name.stats" >&2
    exit 1
  fi
}
run cached
run direct --no-cache

# figure NAME LABEL: the value after "LABEL:" in NAME's statistics.
figure() { sed -n "s/^$2: *//p" "$work/$1.stats"; }
echo "dnsresolve's first lines (tab-separated: name, status, address):"
head -3 "$work/cached.out" | sed 's/^/  /'
echo
printf '%-22s %-18s %s\n' "" "through the cache" "direct (--no-cache)"
for label in lookups "system resolutions" "wall time" "lookups per second" \
  "latency p50" "latency p99"; do
  printf '%-22s %-18s %s\n' "$label" "$(figure cached "$label")" "$(figure direct "$label")"
done
awk -v c="$(figure cached "wall time" | cut -d' ' -f1)" \
  -v d="$(figure direct "wall time" | cut -d' ' -f1)" -v s="$(figure cached "system resolutions")" \
  -v n="$lookups" 'BEGIN {
    printf "speed-up: %.1fx through the cache (the same %d lookups, %d system resolutions instead of %d)\n",
      d / c, n, s, n
  }'
