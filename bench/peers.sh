#!/usr/bin/env bash
# The library beside what a user would pick instead, on one machine, in one
# run: bench/peers.sh [RESULTS_DIR]   (default build/bench/peers; needs root)
#
# Installs from Debian's packages what it needs (nscd, unbound, dnsmasq-base,
# libc-ares-dev, gnuplot-nox), builds bench_peers (Release, build/bench) and
# runs every measurement inside a private network and mount namespace of its
# own: its own loopback and nothing else, its own /etc/hosts, resolv.conf and
# nsswitch.conf, a tmpfs over nscd's socket directory. No query leaves
# loopback, and nothing outside the namespace sees the servers or the daemon.
#
# In the namespace:
#   dnsmasq  127.0.0.1:53, authoritative for test. (every name on the list,
#            TTL 3600); its query log counts the queries that reach it
#   unbound  127.0.0.2:53, a caching server forwarding test. to dnsmasq
#   nscd     glibc's caching daemon, hosts cache only, asking dnsmasq
# Peers (bench/PeersBench.cpp):
#   library, mutex-map   in-process caches in front of glibc -> dnsmasq
#   nscd                 gethostbyname_r -> nscd -> dnsmasq
#   glibc+unbound        gethostbyname_r -> unbound -> dnsmasq, no cache in
#                        the process
#   c-ares+unbound       c-ares, one channel per thread, 64 queries in
#                        flight -> unbound -> dnsmasq
# Work: hits on 1000 warm names at 1, 4 and all cores (at most 14), SECONDS
# each; a cold rush of 16 threads x 1000 names new to every cache, three
# times with fresh names (the table takes the median).
# Writes RESULTS_DIR/peers.jsonl, peers.md (the table) and peers.png.
# Not part of CI: it installs packages and takes a few minutes.
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/bench/peers}")
seconds=${PEERS_SECONDS:-2}
build=build/bench

if [[ ${DNSR_PEERS_INSIDE:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "peers.sh needs root (packages, namespaces)" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  need=()
  for p in unbound dnsmasq-base libc-ares-dev gnuplot-nox libbenchmark-dev iproute2; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  # nscd at exactly the installed glibc's version: the newest nscd would
  # upgrade libc6 on the machine.
  nscd_version=
  if ! dpkg -s nscd >/dev/null 2>&1; then
    nscd_version=$(dpkg-query -W -f='${Version}' libc6)
    need+=("nscd=$nscd_version")
  fi
  if ((${#need[@]})); then
    apt-get update -qq
    if [[ -n $nscd_version ]] &&
       ! apt-cache madison nscd | awk '{print $3}' | grep -qxF "$nscd_version"; then
      echo "nscd $nscd_version (the installed glibc's version) is not in the archive;" \
        "a newer nscd would upgrade libc6: install nscd yourself if that is fine" >&2
      exit 1
    fi
    # Packages must not start their services on the machine itself: every
    # server here runs inside the namespace only.
    policy=/usr/sbin/policy-rc.d
    if [[ ! -e $policy ]]; then
      printf '#!/bin/sh\nexit 101\n' >"$policy"
      chmod 755 "$policy"
      trap 'rm -f "$policy"' EXIT
    fi
    apt-get install -y -qq --no-install-recommends "${need[@]}"
  fi
  cmake --preset bench >/dev/null
  cmake --build "$build" -j"${PEERS_JOBS:-6}" --target bench_peers >/dev/null
  mkdir -p "$out"
  DNSR_PEERS_INSIDE=1 unshare -m -n -- "$0" "$out"
  python3 bench/report.py --peers "$out" | tee "$out/peers.md"
  bench/plot_peers.sh "$out" "$out/peers.png"
  exit 0
fi

# ---- inside the namespace --------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/tmp}/dnsr-peers.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# The nscd peer's socket lives under /run/nscd, on the tmpfs this puts there.
source .ci/lib.sh
dnsr_private_names "$work" ""
mkdir -p /run/nscd

# Glibc and c-ares read the server from resolv.conf (rewritten in place, so
# the bind mount stays).
use_server() { printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$1" >"$work/resolv.conf"; }

all=$(nproc)
((all > 14)) && all=14
peers=(library mutex-map nscd glibc+unbound c-ares+unbound)
for i in $(seq 1000); do echo "warm-$i.peers.test"; done >"$work/warm.txt"
{
  echo "10.99.0.1 probe.test"
  awk '{ printf "10.%d.%d.%d %s\n", 1, int(NR / 250), NR % 250 + 1, $1 }' "$work/warm.txt"
  for p in "${peers[@]}"; do
    tag=${p//[^a-z]/}
    for r in 1 2 3; do
      for i in $(seq 1000); do echo "rush-$tag-$r-$i.peers.test"; done >"$work/rush-$tag-$r.txt"
      awk '{ printf "10.2.%d.%d %s\n", int(NR / 250), NR % 250 + 1, $1 }' "$work/rush-$tag-$r.txt"
    done
  done
} >"$work/records"

dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --addn-hosts="$work/records" --local=/test/ --local-ttl=3600 \
  --listen-address=127.0.0.1 --bind-interfaces --port=53 --user=root --group=root \
  --pid-file="$work/dnsmasq.pid" --log-queries --log-facility="$work/dnsmasq.log" &
pids+=($!)

cat >"$work/unbound.conf" <<EOF
server:
  interface: 127.0.0.2
  port: 53
  access-control: 127.0.0.0/8 allow
  do-ip6: no
  num-threads: 4
  so-reuseport: yes
  so-rcvbuf: 4m
  so-sndbuf: 4m
  num-queries-per-thread: 4096
  msg-cache-size: 64m
  rrset-cache-size: 128m
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: "$work/unbound.log"
  verbosity: 0
  module-config: "iterator"
  do-not-query-localhost: no
  qname-minimisation: no
  local-zone: "test." nodefault
forward-zone:
  name: "test."
  forward-addr: 127.0.0.1@53
EOF
unbound -d -c "$work/unbound.conf" &
pids+=($!)

echo probe.test >"$work/probe.txt"
wait_for() {  # server: probe.test resolves through it within 10 s
  use_server "$1"
  for _ in $(seq 100); do
    if "$build/bench/bench_peers" --impl=glibc --work=rush --threads=1 \
      --names="$work/probe.txt" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}
wait_for 127.0.0.1
wait_for 127.0.0.2

results=$out/peers.jsonl
: >"$results"
# run PEER IMPL: hits at 1, 4 and all cores, then the rushes; each line gets
# the peer's name, and a rush line the queries that reached dnsmasq.
run() {
  local peer=$1 impl=$2 tag=${1//[^a-z]/} t r line queries
  for t in 1 4 "$all"; do
    line=$("$build/bench/bench_peers" --impl="$impl" --work=hits --threads="$t" \
      --names="$work/warm.txt" --seconds="$seconds") || true  # failures are in the line
    echo "{\"peer\": \"$peer\", ${line#\{}" | tee -a "$results"
  done
  for r in 1 2 3; do
    line=$("$build/bench/bench_peers" --impl="$impl" --work=rush --threads=16 \
      --names="$work/rush-$tag-$r.txt") || true
    sleep 0.5  # let dnsmasq write its log
    queries=$(grep -c "query\[A\] rush-$tag-$r-[0-9]*\.peers\.test" "$work/dnsmasq.log" || true)
    echo "{\"peer\": \"$peer\", \"queries\": $queries, ${line#\{}" | tee -a "$results"
  done
}

use_server 127.0.0.1
run library library
run mutex-map mutex-map
use_server 127.0.0.2
run glibc+unbound glibc
run c-ares+unbound c-ares

use_server 127.0.0.1
cat >"$work/nscd.conf" <<EOF
paranoia no
enable-cache passwd no
enable-cache group no
enable-cache services no
enable-cache netgroup no
enable-cache hosts yes
positive-time-to-live hosts 3600
negative-time-to-live hosts 20
suggested-size hosts 4099
check-files hosts yes
persistent hosts no
shared hosts yes
max-db-size hosts 67108864
EOF
nscd -F -f "$work/nscd.conf" &
pids+=($!)
for _ in $(seq 100); do [[ -S /run/nscd/socket ]] && break; sleep 0.1; done
[[ -S /run/nscd/socket ]] || { echo "nscd did not start" >&2; exit 1; }
run nscd glibc

if grep -q "messages lost" "$work/dnsmasq.log"; then
  echo "dnsmasq lost log lines: query counts are low" >&2
fi
