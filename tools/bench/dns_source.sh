#!/bin/bash
# Measures dnsresolve --source dns against --source system over NAMES
# generated names that dnsmasq answers (--address=/test/10.0.0.1, TTL 300).
#  1. dnsmasq DELAY_MS away, behind delay_proxy.cpp: --source dns --async
#     1000 against --source system -j 32 and -j 1000, each over fresh names,
#     the runs alternated; then dns_load.cpp through the proxy alone, with
#     the delay (the floor for 1 000 in flight) and without (its ceiling).
#  2. No delay: dnsmasq's own ceiling from dnsperf at 100 and 1 000 queries
#     outstanding, then on the same names --source dns --async 1000 straight
#     to dnsmasq, the same with --resolution-limit 100 (dnsmasq's receive
#     buffer drops queries past about 200 in flight, see delay_proxy.cpp),
#     and through the proxy with no delay (which keeps 128 at dnsmasq);
#     --source system -j 32 for context; dns_load alone.
# Prints one JSON line per run (measure.py's; dnsperf's figures as
# {"label", "queries_per_second", "lost"}), then a summary: each label's
# wall times and the goals' ratios. Runs itself in a private mount and
# network namespace: dnsmasq on 127.0.0.2, the proxy on 127.0.0.1, nothing
# else.
# Usage: dns_source.sh PATH_TO_DNSRESOLVE [NAMES] [DELAY_MS]
# Environment: REPEAT=K runs each set K times (default 1), alternating its
# runs; SETS="1 2" the sets to run; ONLY="LABEL..." only those runs of the
# tool; LIMIT_S (default 300) stops a run of the tool that takes longer
# (60 s for the two runs that lose answers to full receive buffers).
set -eu
if [[ "${DNSR_DNS_SOURCE_INSIDE:-}" != 1 ]]; then
  DNSR_DNS_SOURCE_INSIDE=1 exec unshare -m -n bash "$0" "$@"
fi
PATH=$PATH:/usr/sbin:/sbin
tool=$(realpath "$1") names=${2:-100000} delay=${3:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
source "$here/../../.ci/lib.sh"
"${CXX:-g++}" -std=c++20 -O2 -o "$work/delay_proxy" "$here/delay_proxy.cpp"
"${CXX:-g++}" -std=c++20 -O2 -o "$work/dns_load" "$here/dns_load.cpp"
dnsr_private_names "$work" ""
# resolv.conf TEXT: rewritten in place, so the bind mount sees it.
resolv() { printf '%s\noptions timeout:5 attempts:1\n' "$1" >"$work/resolv.conf"; }

# dnsmasq answers every name under test. from its configuration (no cache,
# no forwarding, no query log); the cache size only matters for names it
# would forward, of which there are none.
dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --listen-address=127.0.0.2 --bind-interfaces --port=53 --user=root --group=root \
  --pid-file="$work/dnsmasq.pid" --log-facility="$work/dnsmasq.log" \
  --address=/test/10.0.0.1 --local-ttl=300 --cache-size=10000 &
dnsmasq=$!
proxy=
stop_proxy() {
  [[ -n $proxy ]] || return 0
  kill -TERM "$proxy"
  wait "$proxy" || true
  echo "# proxy: $(grep queries "$work/proxy.log" || echo 'no count')"
  proxy=
}
start_proxy() {  # start_proxy DELAY_MS
  : >"$work/proxy.log"
  "$work/delay_proxy" 127.0.0.1 127.0.0.2 "$1" 4194304 >"$work/proxy.log" 2>&1 &
  proxy=$!
  for _ in $(seq 50); do grep -q ready "$work/proxy.log" && break; sleep 0.1; done
}
trap 'stop_proxy >/dev/null; kill -TERM $dnsmasq; wait; rm -rf "$work"' EXIT
for _ in $(seq 50); do [[ -s $work/dnsmasq.pid ]] && break; sleep 0.1; done

fresh() {  # fresh LABEL: NAMES new names in $work/names
  seq -f "n%g-${1//[^a-z0-9]/}-$RANDOM$RANDOM.bench.test" "$names" >"$work/names"
}
run() {  # run LABEL ARGS...: one measured run of the tool over $work/names
  local label=$1
  shift
  if [[ -n ${ONLY:-} && " $ONLY " != *" $label "* ]]; then return 0; fi
  DNSR_MEASURE_LIMIT_S=${limit:-${LIMIT_S:-300}} python3 "$here/measure.py" "$label" "$tool" \
    -q --stats --json -f "$work/names" "$@" | tee -a "$work/figures"
}
dnsperf_run() {  # dnsperf_run LABEL OUTSTANDING: the names of $work/names once
  sed 's/$/ A/' "$work/names" >"$work/names.dnsperf"
  dnsperf -s 127.0.0.2 -d "$work/names.dnsperf" -n 1 -c 1 -T 1 -q "$2" -t 5 >"$work/dnsperf.out" 2>&1 || true
  awk -v label="$1" '/Queries per second:/ {qps = $4} /Queries lost:/ {lost = $3}
    END {printf "{\"label\": \"%s\", \"queries_per_second\": %s, \"lost\": %s}\n", label, qps, lost}' \
    "$work/dnsperf.out" | tee -a "$work/figures"
}
load() { "$work/dns_load" "$@" | tee -a "$work/figures"; }

echo "# $names names, dnsmasq $delay ms away through the proxy, $(nproc) cores," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
if [[ " ${SETS:-1 2} " == *" 1 "* ]]; then
  resolv "nameserver 127.0.0.1"
  start_proxy "$delay"
  for ((k = 0; k < ${REPEAT:-1}; k++)); do
    fresh "dns$k" && run "dns-async1000" --source dns --async 1000
    fresh "sys32$k" && run "system-j32" --source system -j 32
    fresh "sys1000$k" && run "system-j1000" --source system -j 1000
  done
  load "proxy-load-delay" "$names" 1000
  stop_proxy
  start_proxy 0
  load "proxy-load-nodelay" 1000000 1000
  stop_proxy
fi
if [[ " ${SETS:-1 2} " == *" 2 "* ]]; then
  resolv "nameserver 127.0.0.2"
  echo "# no delay: straight to dnsmasq, load $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((k = 0; k < ${REPEAT:-1}; k++)); do
    fresh "nodelay$k"
    dnsperf_run "dnsperf-q100" 100
    dnsperf_run "dnsperf-q1000" 1000
    limit=60 run "nodelay-dns-async1000" --source dns --async 1000
    run "nodelay-dns-async1000-limit100" --source dns --async 1000 --resolution-limit 100
    run "nodelay-system-j32" --source system -j 32
    load "dnsmasq-load-100" "$names" 100 127.0.0.2
  done
  resolv "nameserver 127.0.0.1"
  start_proxy 0
  for ((k = 0; k < ${REPEAT:-1}; k++)); do
    fresh "nodelayproxy$k"
    limit=60 run "proxy0-dns-async1000" --source dns --async 1000
  done
  stop_proxy
fi
echo "# load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
touch "$work/figures"
python3 - "$work/figures" "$names" "$delay" <<'EOF_SUMMARY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
names, delay = int(sys.argv[2]), int(sys.argv[3])
by = {}
for r in rows:
    by.setdefault(r["label"], []).append(r)
def walls(label):
    return [r["wall_s"] for r in by.get(label, []) if "stopped_after_s" not in r]
def median(values):
    return statistics.median(values) if values else None
print("# summary (medians over the rounds)")
for label, rs in by.items():
    if "queries_per_second" in rs[0]:
        print(f"{label}: queries/s {[r['queries_per_second'] for r in rs]}")
        continue
    w = ", ".join(f"{r['wall_s']}" + (" (stopped)" if "stopped_after_s" in r else "") for r in rs)
    extra = ", ".join(f"{r['peak_threads']}" for r in rs)
    rss = ", ".join(f"{r['peak_rss_kib'] / 1024:.1f}" for r in rs)
    drops = ", ".join(f"{r['udp_drops']}" for r in rs)
    print(f"{label}: wall s {w}; peak RSS MiB {rss}; peak threads {extra}; udp drops {drops}")
dns, j32 = median(walls("dns-async1000")), median(walls("system-j32"))
floor = names * delay / 1000 / 1000
if dns:
    print(f"goal dns-async1000 >= 10x system-j32: {j32 / dns:.2f}x" if j32 else "no system-j32")
    print(f"goal dns-async1000 within 1.5x of {floor:g} s: {dns / floor:.2f}x")
    threads = max(r["peak_threads"] for r in by["dns-async1000"]) - 1
    print(f"goal at most 4 library threads (peak - the tool's 1): {threads}")
perf = [r["queries_per_second"] for r in by.get("dnsperf-q100", []) + by.get("dnsperf-q1000", [])]
for label in ("nodelay-dns-async1000", "nodelay-dns-async1000-limit100", "proxy0-dns-async1000"):
    w = median(walls(label))
    if w and perf:
        print(f"goal {label} >= 0.8x dnsperf's best ({max(perf):.0f}/s): "
              f"{names / w:.0f}/s = {names / w / max(perf):.2f}x")
    elif label in by:
        print(f"goal {label} >= 0.8x dnsperf: every run stopped or failed")
EOF_SUMMARY
