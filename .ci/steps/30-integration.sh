#!/usr/bin/env bash
# Runs the integration tests of build/default (or $DNSR_BUILD_DIR): a real
# dnsmasq in a private namespace. Fails unless they ran and passed: a skip is
# not a pass here.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source .ci/lib.sh
dnsr_need dnsmasq-base iproute2
build=${DNSR_BUILD_DIR:-build/default}
start=$SECONDS
log=$(mktemp "${TMPDIR:-/tmp}/dnsr-integration-ctest.XXXXXX")
trap 'rm -f "$log"' EXIT
status=0
ctest --test-dir "$build" -L integration --no-tests=error --output-on-failure -V \
  >"$log" 2>&1 || status=$?
# The query counts each case saw, and the verdict.
grep -E ': (cached|direct|crowd|dead|NXDOMAIN|outage|freshness|LookupAll|dnsresolve|async|resolution)[ :]|SKIPPED|tests passed' "$log" || true
if [[ $status != 0 ]]; then
  cat "$log"
  echo "integration: FAILED" >&2
  exit 1
fi
if grep -q -E 'Skipped|\*\*\*Not Run|did not run' "$log" || ! grep -q '100% tests passed' "$log"; then
  cat "$log"
  echo "integration: did not run here (skipped is not passed)" >&2
  exit 1
fi
echo "integration: passed in $((SECONDS - start)) s"
