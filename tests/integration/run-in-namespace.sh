#!/usr/bin/env bash
# Runs the integration test binary in a private network and mount namespace:
# its own loopback and nothing else, /etc/hosts with just localhost, and
# /etc/resolv.conf naming 127.0.0.1, where the binary starts its own dnsmasq.
# Nothing outside the namespace sees any of it, and no query can leave
# loopback. Exits 77 (skipped) when the namespace or dnsmasq is unavailable.
#
# Usage: run-in-namespace.sh TEST_BINARY [DNSRESOLVE]
set -euo pipefail
PATH=$PATH:/usr/sbin:/sbin

skip() {
  echo "SKIPPED: integration tests not run: $*" >&2
  exit 77
}

if [[ ${DNSR_IN_PRIVATE_NAMESPACE:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || skip "they need root to make a private network namespace"
  command -v dnsmasq >/dev/null || skip "dnsmasq is not installed (Debian package dnsmasq-base)"
  command -v ip >/dev/null || skip "ip is not installed (Debian package iproute2)"
  unshare -m -n true 2>/dev/null || skip "a network and mount namespace cannot be made here"
  DNSR_IN_PRIVATE_NAMESPACE=1 exec unshare -m -n -- "$0" "$@"
fi

binary=$1
shift
work=$(mktemp -d "${TMPDIR:-/tmp}/dnsr-integration.XXXXXX")

# The binary stops its server itself, and the server dies with it; this
# covers anything left behind. Only the dnsmasq started with this run's pid
# file is ever signalled.
running() { [[ $(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null) =~ ^[^ZX]$ ]]; }
cleanup() {
  local pid
  pid=$(cat "$work/dnsmasq.pid" 2>/dev/null || true)
  if [[ $pid =~ ^[0-9]+$ ]] &&
     tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF -- "--pid-file=$work/dnsmasq.pid"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      running "$pid" || break
      sleep 0.1
    done
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

source "$(dirname "$0")/../../.ci/lib.sh"
dnsr_private_names "$work" $'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n'

status=0
"$binary" "$work" "$(command -v dnsmasq)" "$@" || status=$?
exit "$status"
