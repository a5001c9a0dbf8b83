#!/bin/bash
# Measures dnsresolve over NAMES distinct names against a server that delays
# every answer DELAY_MS (delay_responder.cpp, built here with g++ or $CXX):
# --async 1000 (with and without a resolution limit) against -j 32 and
# -j 1000, in one run, each over fresh names. Then the responder's own
# ceiling: the same runs against it with no delay, and dns_load.cpp against
# it alone (10^6 queries with no delay, NAMES with the delay, 1 000 in
# flight). Prints one JSON line per run (see measure.py). Runs itself in a
# private mount and network namespace; the only server is the responder on
# 127.0.0.1.
# Usage: async.sh PATH_TO_DNSRESOLVE [NAMES] [DELAY_MS]
# Environment: ONLY="LABEL..." runs only those runs of the delayed set,
# REPEAT=K runs the delayed set K times (default 1), alternating its runs.
set -eu
if [[ "${DNSR_ASYNC_INSIDE:-}" != 1 ]]; then
  DNSR_ASYNC_INSIDE=1 exec unshare -m -n bash "$0" "$@"
fi
tool=$1 names=${2:-20000} delay=${3:-50}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
source "$here/../../.ci/lib.sh"
"${CXX:-g++}" -std=c++20 -O2 -o "$work/delay_responder" "$here/delay_responder.cpp"
"${CXX:-g++}" -std=c++20 -O2 -o "$work/dns_load" "$here/dns_load.cpp"
dnsr_private_names "$work" $'nameserver 127.0.0.1\noptions timeout:5 attempts:1\n'
responder=
stop_responder() {
  [[ -n $responder ]] || return 0
  kill -TERM "$responder"
  wait "$responder" || true
  echo "# responder: $(grep queries "$work/responder.log" || echo 'no count')"
  responder=
}
start_responder() {  # start_responder DELAY_MS
  : >"$work/responder.log"
  # A 4 MiB receive buffer holds a burst of 1 000 queries (the default
  # 208 KiB drops past about 230, and each drop costs a 5 s retry).
  "$work/delay_responder" "$1" 4194304 >"$work/responder.log" 2>&1 &
  responder=$!
  for _ in $(seq 50); do grep -q ready "$work/responder.log" && break; sleep 0.1; done
}
trap 'stop_responder >/dev/null; rm -rf "$work"' EXIT
run() {  # run LABEL ARGS...: one measured run over fresh names
  local label=$1
  shift
  if [[ -n ${ONLY:-} && " $ONLY " != *" $label "* && $label != nodelay-* ]]; then return 0; fi
  seq -f "n%g-${label//[^a-z0-9]/}-$RANDOM$RANDOM.test" "$names" >"$work/names"
  python3 "$here/measure.py" "$label" "$tool" -q --stats --json -f "$work/names" "$@"
}
echo "# $names names, every answer delayed $delay ms, $(nproc) cores"
start_responder "$delay"
for ((k = 0; k < ${REPEAT:-1}; k++)); do
  run "async1000" --async 1000
  run "async1000-limit1000" --async 1000 --resolution-limit 1000
  run "j32" -j 32
  run "j1000" -j 1000
  run "async1000-again" --async 1000
done
stop_responder
echo "# the responder alone: no delay"
start_responder 0
run "nodelay-async1000" --async 1000
run "nodelay-j1000" -j 1000
run "nodelay-j32" -j 32
stop_responder
echo "# the responder alone, against dns_load (no tool, no glibc)"
start_responder 0
"$work/dns_load" "load-nodelay" 1000000 1000
stop_responder
start_responder "$delay"
"$work/dns_load" "load-delay" "$names" 1000
stop_responder
