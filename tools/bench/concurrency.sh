#!/bin/bash
# Measures dnsresolve's wall time for NAMES distinct names against a server
# that delays every answer DELAY_MS, for the default concurrency and a range
# of -j, in one run. Runs itself in a private mount and network namespace
# (root, or unshare -r where user namespaces are allowed); the only server
# is the delaying responder on 127.0.0.1 (delay_responder.cpp, built here
# with g++, or $CXX).
# Usage: concurrency.sh PATH_TO_DNSRESOLVE [NAMES] [DELAY_MS] [JOBS...]
set -eu
if [[ "${DNSR_CONCURRENCY_INSIDE:-}" != 1 ]]; then
  DNSR_CONCURRENCY_INSIDE=1 exec unshare -m -n bash "$0" "$@"
fi
tool=$1 names=${2:-2000} delay=${3:-50}
shift $(($# < 3 ? $# : 3))
jobs=("$@")
((${#jobs[@]})) || jobs=(8 32 64 128 256 512 1024)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
source "$here/../../.ci/lib.sh"
"${CXX:-g++}" -std=c++20 -O2 -o "$work/delay_responder" "$here/delay_responder.cpp"
dnsr_private_names "$work" $'nameserver 127.0.0.1\noptions timeout:5 attempts:1\n'
"$work/delay_responder" "$delay" 4194304 >"$work/responder.log" 2>&1 &
responder=$!
trap 'kill $responder 2>/dev/null; wait $responder 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do grep -q ready "$work/responder.log" && break; sleep 0.1; done
measure() {  # measure LABEL ARGS...: wall seconds of one run over fresh names
  local label=$1 start end
  shift
  seq -f "n%g-$label-$RANDOM.test" "$names" >"$work/names"
  start=$(date +%s.%N)
  "$tool" -q -f "$work/names" "$@" || true
  end=$(date +%s.%N)
  echo "$label $(echo "$end - $start" | bc)"
}
echo "# $names names, every answer delayed $delay ms, $(nproc) cores"
measure default
for j in "${jobs[@]}"; do measure "-j$j" -j "$j"; done
measure default
