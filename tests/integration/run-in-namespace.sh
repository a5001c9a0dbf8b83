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

mount --make-rprivate /
ip link set lo up
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$work/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
# Host names from files and DNS only: a machine's nsswitch.conf may add
# services that answer over sockets outside this namespace.
printf 'hosts: files dns\n' >"$work/nsswitch.conf"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf
# A name-service cache daemon outside would answer through its socket.
for dir in /run/nscd /var/run/nscd; do
  if [[ -d $dir ]]; then mount -t tmpfs tmpfs "$dir"; fi
done

status=0
"$binary" "$work" "$(command -v dnsmasq)" "$@" || status=$?
exit "$status"
