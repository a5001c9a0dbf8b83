#!/usr/bin/env bash
# What the cache is for, in one run: builds dnsresolve, then resolves the
# same crawler-like list of lookups twice, through the cache and directly
# (--no-cache), and prints both side by side.
#
# The lookups run in a private mount and network namespace (unshare -m -n as
# root, unshare -r -m -n in a user namespace otherwise) whose hosts file
# this script generates: a few thousand names, with "hosts: files" so the
# system resolver answers from that file alone. Nothing leaves the machine,
# and every name resolves.
#
# Usage: examples/quickstart.sh
# As root it installs from Debian what the build and the test command
# (cmake --workflow --preset default) need; as another user it names what
# is missing.
# Environment: QUICKSTART_NAMES (hosts, default 3000), QUICKSTART_LOOKUPS
# (default 50000), QUICKSTART_THREADS (default: the number of cores).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=build/quickstart
tool=$build/tools/dnsresolve

if [[ ${QUICKSTART_INSIDE:-} != 1 ]]; then
  source .ci/lib.sh
  # The build and the test command: a compiler, CMake, GoogleTest, c-ares
  # (found through pkg-config); unshare and mount for the namespace, ip to
  # bring its loopback up.
  packages=(cmake make g++ libgtest-dev libc-ares-dev pkg-config util-linux mount iproute2)
  if [[ $(id -u) == 0 ]]; then
    dnsr_need "${packages[@]}"
    private=(unshare -m -n)
  else
    missing=()
    for p in "${packages[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
    if ((${#missing[@]})); then
      echo "quickstart: missing Debian packages: ${missing[*]}" >&2
      echo "  install them (sudo apt-get install ${missing[*]}) or run this script as root" >&2
      exit 2
    fi
    private=(unshare -r -m -n)
    if ! "${private[@]}" true 2>/dev/null; then
      echo "quickstart: cannot create a user namespace here (unshare -r -m -n);" \
        "run this script as root" >&2
      exit 2
    fi
  fi
  echo "== building $tool (log: $build/quickstart.log)"
  mkdir -p "$build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDNSRESOLVER_BUILD_TESTS=OFF \
    >"$build/quickstart.log" 2>&1 || { cat "$build/quickstart.log"; exit 1; }
  # The build's progress lines, as make prints them.
  status=0
  cmake --build "$build" --target dnsresolve -j "$(nproc)" 2>&1 | tee -a "$build/quickstart.log" |
    { grep --line-buffered -E '^\[ *[0-9]+%\]' | sed -u 's/^/  /' || true; } || status=$?
  [[ $status == 0 && -x $tool ]] || { cat "$build/quickstart.log"; exit 1; }
  QUICKSTART_INSIDE=1 "${private[@]}" bash "$PWD/examples/quickstart.sh" "$@"
  echo
  echo "The tool is $tool. To resolve names of your own (through the machine's resolver):"
  echo "  $tool --stats example.com example.org"
  echo "  $tool --stats -f names.txt > resolved.tsv"
  echo "  $tool --help"
  exit 0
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
  if [[ $rc != 0 ]] || grep -qv $'\tOK\t' "$work/$name.out"; then
    echo "quickstart: the $name run did not resolve every name (exit $rc):" >&2
    grep -v $'\tOK\t' "$work/$name.out" | head -5 >&2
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
