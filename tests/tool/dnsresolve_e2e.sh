#!/bin/bash
# dnsresolve end to end, against the real system resolver made deterministic:
# the script re-runs itself in a private mount and network namespace, where
# a test hosts file, nsswitch.conf and resolv.conf are bind-mounted over the
# machine's. The resolv.conf names 127.0.0.1, where nothing listens, so a
# name missing from the hosts file fails at once (TRY_AGAIN) and nothing
# leaves the namespace; with "hosts: files" it fails as HOST_NOT_FOUND.
#
# Usage: dnsresolve_e2e.sh PATH_TO_DNSRESOLVE
# Exit: 0 all cases passed, 1 some failed, 77 skipped (no namespaces here).
# Deadlines: a tool run that has not ended after CASE_SECONDS fails its case
# as a hang; the whole script fails after DNSRESOLVE_E2E_DEADLINE seconds
# (default 120), naming the case it was in, well before the runner's own
# timeout.
set -u
readonly SKIP=77
readonly CASE_SECONDS=20
readonly DEADLINE=${DNSRESOLVE_E2E_DEADLINE:-120}

if [[ "${DNSRESOLVE_E2E_INSIDE:-}" != 1 ]]; then
  if [[ $(id -u) != 0 ]] || ! unshare -m -n true 2>/dev/null; then
    echo "SKIPPED: cannot create private mount and network namespaces (needs root and unshare)"
    exit $SKIP
  fi
  DNSRESOLVE_E2E_INSIDE=1 exec unshare -m -n bash "$0" "$@"
fi

TOOL=$1
# A ThreadSanitizer build of the tool meets glibc's resolver internals.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$(dirname "$0")/../support/tsan.supp"
work=$(mktemp -d)
source "$(dirname "$0")/../../.ci/lib.sh"
cleanup() {
  dnsr_unbind_all
  rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up 2>/dev/null || true

# The script's own deadline: the watchdog names the case under way and ends
# the script (and the tool runs it started) with a failure.
echo "set-up" >"$work/case"
(
  trap 'kill $nap 2>/dev/null; exit 0' TERM
  sleep "$DEADLINE" &
  nap=$!
  wait $nap || exit 0
  echo "FAIL  deadline: the end-to-end test did not finish within $DEADLINE s (in case: $(cat "$work/case" 2>/dev/null))"
  kill -TERM -- -$$ 2>/dev/null || kill -TERM $$
) &
watchdog=$!
trap 'kill $watchdog 2>/dev/null; cleanup' EXIT

# The hosts file: a few named cases and 300 bulk names h<i>.bulk.test.
bulk_address() { echo "10.1.$(($1 / 256)).$(($1 % 256))"; }
{
  echo "127.0.0.1 localhost"
  echo "10.0.0.1 alpha.test"
  echo "10.0.0.2 beta.test beta-alias.test"
  echo "0.0.0.0 blocked.test"
  # Several addresses, IPv6 ones, and a repeat that must show once.
  echo "10.0.0.5 multi.test"
  echo "2001:db8::5 multi.test"
  echo "10.0.0.6 multi.test"
  echo "10.0.0.5 multi.test"
  echo "2001:db8::6 six.test"
  for ((i = 0; i < 300; i++)); do echo "$(bulk_address $i) h$i.bulk.test"; done
} >"$work/hosts"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
echo "hosts: files dns" >"$work/nsswitch.dns"
echo "hosts: files" >"$work/nsswitch.files"
if ! dnsr_bind "$work/hosts" /etc/hosts || ! dnsr_bind "$work/resolv.conf" /etc/resolv.conf ||
  ! dnsr_bind "$work/nsswitch.dns" /etc/nsswitch.conf; then
  echo "SKIPPED: cannot bind-mount the test resolver files"
  exit $SKIP
fi

failures=0
pass() { echo "ok    $1"; }
fail() {
  echo "FAIL  $1"
  failures=$((failures + 1))
}

# run [ARGS...]: runs the tool with $input on standard input; sets $rc and
# leaves standard output and error in $work/out and $work/err.
input=""
run() {
  rc=0
  printf '%s' "$input" | timeout -k 2 "$CASE_SECONDS" "$TOOL" "$@" >"$work/out" 2>"$work/err" || rc=$?
  if [[ $rc == 124 || $rc == 137 ]]; then
    echo "HANG  the tool did not end within $CASE_SECONDS s: $*" >>"$work/err"
  fi
}

# expect LABEL RC STDOUT [ARGS...]: exact exit status and standard output.
expect() {
  local label=$1 want_rc=$2 want_out=$3
  shift 3
  echo "$label" >"$work/case"
  run "$@"
  printf '%s' "$want_out" >"$work/want"
  if [[ $rc != "$want_rc" ]]; then
    fail "$label: exit $rc, want $want_rc"
    head -c 2000 "$work/err"
  elif ! cmp -s "$work/want" "$work/out"; then
    fail "$label: standard output differs"
    diff "$work/want" "$work/out" | head -20
  else
    pass "$label"
  fi
}

# stat LABEL: a figure from the --stats block in $work/err.
stat() { sed -n "s/^$1: *\([0-9]*\).*/\1/p" "$work/err"; }

printf -v long '%*s' 1100 ''
long=${long// /x}.test
# An over-long name is shown as its first 1024 bytes and "...".
cut="${long:0:1024}..."
T=$'\t'

# --- Output formats and statuses ------------------------------------------
input="  localhost  "$'\n'"# a comment"$'\n\n'"alpha.test${T}"$'\r\n'"blocked.test"$'\n'
input+="beta-alias.test"$'\n'"unknown.test"$'\n'"$long"$'\n'"alpha.test"
tsv="localhost${T}OK${T}127.0.0.1
alpha.test${T}OK${T}10.0.0.1
blocked.test${T}OK${T}0.0.0.0
beta-alias.test${T}OK${T}10.0.0.2
unknown.test${T}TRY_AGAIN${T}-
$cut${T}INVALID_NAME${T}-
alpha.test${T}OK${T}10.0.0.1
"
v4() { echo '[{"address":"'$1'","family":"ipv4"}]'; }
json='{"name":"localhost","status":"OK","addresses":'$(v4 127.0.0.1)',"ttl":null,"stale":false}
{"name":"alpha.test","status":"OK","addresses":'$(v4 10.0.0.1)',"ttl":null,"stale":false}
{"name":"blocked.test","status":"OK","addresses":'$(v4 0.0.0.0)',"ttl":null,"stale":false}
{"name":"beta-alias.test","status":"OK","addresses":'$(v4 10.0.0.2)',"ttl":null,"stale":false}
{"name":"unknown.test","status":"TRY_AGAIN","addresses":[],"ttl":null,"stale":false}
{"name":"'$cut'","status":"INVALID_NAME","addresses":[],"ttl":null,"stale":false}
{"name":"alpha.test","status":"OK","addresses":'$(v4 10.0.0.1)',"ttl":null,"stale":false}
'
expect "tsv: resolvable, failing and invalid names" 1 "$tsv" -j 4
expect "json: resolvable, failing and invalid names" 1 "$json" -j 4 --json
expect "direct lookups: same lines" 1 "$tsv" -j 4 --no-cache
expect "--async: same lines" 1 "$tsv" --async 3
expect "--async --json: same lines" 1 "$json" --async 3 --json
expect "--async, direct lookups: same lines" 1 "$tsv" --async 3 --no-cache
expect "repeat prints the first pass only" 1 "$tsv" -j 4 --repeat 5
expect "quiet: no lines, same exit status" 1 "" -q
input="$long"
expect "only invalid names fail: exit 1" 1 "$cut${T}INVALID_NAME${T}-"$'\n'

input=""
expect "names as arguments, all resolved: exit 0" 0 \
  "localhost${T}OK${T}127.0.0.1"$'\n'"beta.test${T}OK${T}10.0.0.2"$'\n' localhost beta.test
expect "empty input: nothing to do, exit 0" 0 ""
run "" localhost --stats
printf '%s' "${T}INVALID_NAME${T}-"$'\n'"localhost${T}OK${T}127.0.0.1"$'\n' >"$work/want"
if [[ $rc == 1 ]] && cmp -s "$work/want" "$work/out" && [[ $(stat lookups) == 1 ]]; then
  pass "an empty NAME argument is INVALID_NAME, not looked up"
else
  fail "empty NAME argument: exit $rc, lookups $(stat lookups)"
  cat "$work/out"
fi
printf 'beta.test\n' >"$work/list"
input="alpha.test"
expect "arguments first, then files in order, '-' is standard input" 0 \
  "localhost${T}OK${T}127.0.0.1"$'\n'"beta.test${T}OK${T}10.0.0.2"$'\n'"alpha.test${T}OK${T}10.0.0.1"$'\n' \
  localhost -f "$work/list" -f -

# --- Families and every address -------------------------------------------
input=$'multi.test\nsix.test\nalpha.test\nunknown.test\n'
expect "--all: every IPv4 address, in order, once each" 1 \
  "multi.test${T}OK${T}10.0.0.5,10.0.0.6
six.test${T}TRY_AGAIN${T}-
alpha.test${T}OK${T}10.0.0.1
unknown.test${T}TRY_AGAIN${T}-
" -j 3 --all
expect "-6: the first IPv6 address" 1 \
  "multi.test${T}OK${T}2001:db8::5
six.test${T}OK${T}2001:db8::6
alpha.test${T}TRY_AGAIN${T}-
unknown.test${T}TRY_AGAIN${T}-
" -j 3 -6
expect "--all --json: every address with its family, [] on failure" 1 \
  '{"name":"multi.test","status":"OK","addresses":[{"address":"10.0.0.5","family":"ipv4"},{"address":"10.0.0.6","family":"ipv4"}],"ttl":null,"stale":false}
{"name":"six.test","status":"TRY_AGAIN","addresses":[],"ttl":null,"stale":false}
{"name":"alpha.test","status":"OK","addresses":[{"address":"10.0.0.1","family":"ipv4"}],"ttl":null,"stale":false}
{"name":"unknown.test","status":"TRY_AGAIN","addresses":[],"ttl":null,"stale":false}
' -j 3 --all --json
expect "--all -6 --no-cache: direct lookups, same lines" 1 \
  "multi.test${T}OK${T}2001:db8::5
six.test${T}OK${T}2001:db8::6
alpha.test${T}TRY_AGAIN${T}-
unknown.test${T}TRY_AGAIN${T}-
" -j 3 --all -6 --no-cache
# Both families: the system resolver decides the order between them.
input="multi.test"
run --all -4 -6
got=$(cut -f3 "$work/out" | tr ',' '\n' | sort | tr '\n' ' ')
if [[ $rc == 0 && $(cut -f1,2 "$work/out") == "multi.test${T}OK" &&
  $got == "10.0.0.5 10.0.0.6 2001:db8::5 " ]]; then
  pass "-4 -6 --all: both families, each address once"
else
  fail "-4 -6 --all: exit $rc, output $(cat "$work/out")"
fi

# --- Order with many threads ----------------------------------------------
RANDOM=7
input="" want=""
for ((k = 0; k < 3000; k++)); do
  i=$((RANDOM % 330))
  if ((i < 300)); then
    input+="h$i.bulk.test"$'\n'
    want+="h$i.bulk.test${T}OK${T}$(bulk_address $i)"$'\n'
  else
    input+="nx$i.bulk.test"$'\n'
    want+="nx$i.bulk.test${T}TRY_AGAIN${T}-"$'\n'
  fi
done
expect "order kept: 3000 names, 16 threads" 1 "$want" -j 16
expect "order kept: direct lookups, 16 threads" 1 "$want" -j 16 --no-cache
expect "order kept: tiny cache, 16 threads, 3 passes" 1 "$want" -j 16 -c 3 --repeat 3
expect "order kept: 3000 names, 64 pending" 1 "$want" --async 64
expect "order kept: direct lookups, 64 pending, 8 resolving at most" 1 "$want" --async 64 \
  --no-cache --resolution-limit 8
expect "order kept: tiny cache, 16 pending, 3 passes" 1 "$want" --async 16 -c 3 --repeat 3

# --- A standard input that does not end ------------------------------------
# Each name is answered while the writer keeps the pipe open; the tool ends
# when the input does.
echo "endless standard input" >"$work/case"
mkfifo "$work/in.fifo" "$work/out.fifo"
timeout -k 2 "$CASE_SECONDS" "$TOOL" -j 2 --max-age 60 <"$work/in.fifo" >"$work/out.fifo" 2>"$work/err" &
tool_pid=$!
exec {to_tool}>"$work/in.fifo" {from_tool}<"$work/out.fifo"
streamed=1
for name in localhost alpha.test localhost; do
  printf '%s\n' "$name" >&$to_tool
  line=""
  if ! read -r -t 10 -u $from_tool line || [[ $line != "$name${T}OK${T}"* ]]; then
    streamed=0
    break
  fi
done
exec {to_tool}>&-
rc=0
wait $tool_pid || rc=$?
exec {from_tool}<&-
if ((streamed)) && [[ $rc == 0 ]]; then
  pass "endless standard input: each name answered while the input stays open"
else
  fail "endless standard input: streamed=$streamed, exit $rc, last line '$line'"
  cat "$work/err"
fi

# --- Exit statuses and usage errors ---------------------------------------
input=""
usage_error() {
  local label=$1 mentions=$2
  shift 2
  run "$@"
  if [[ $rc == 2 && ! -s "$work/out" && $(wc -l <"$work/err") == 1 ]] &&
    grep -qF -- "$mentions" "$work/err"; then
    pass "usage error: $label"
  else
    fail "usage error: $label: exit $rc, stdout $(wc -c <"$work/out") bytes, stderr:"
    cat "$work/err"
  fi
}
usage_error "unknown option" "'--bogus'" --bogus localhost
usage_error "zero threads" "--threads" -j 0 localhost
usage_error "not a number" "'many'" --repeat many localhost
usage_error "missing value" "'-c'" localhost -c
usage_error "missing file" "/nonexistent/names" -f /nonexistent/names
usage_error "unreadable file (a directory)" "Is a directory" -f /
rc=0
printf 'localhost' | "$TOOL" >/dev/full 2>"$work/err" || rc=$?
if [[ $rc == 2 && $(wc -l <"$work/err") == 1 ]] && grep -q "cannot write" "$work/err"; then
  pass "I/O error on output: exit 2"
else
  fail "I/O error on output: exit $rc"
fi
input=""
run --help
if [[ $rc == 0 ]] && grep -q '^Usage: dnsresolve' "$work/out"; then pass "--help"; else fail "--help"; fi
run --version
if [[ $rc == 0 ]] && grep -q '^dnsresolve [0-9]' "$work/out"; then pass "--version"; else fail "--version"; fi

input="localhost"$'\n'"alpha.test"$'\n'
run --progress -r 50
if [[ $rc == 0 && $(wc -l <"$work/out") == 2 ]] && grep -q 'dnsresolve: [0-9]*/100 ' "$work/err" &&
  [[ $(tail -c 4 "$work/err") == $'\r\033[K' ]]; then
  pass "progress on standard error, cleared at the end"
else
  fail "progress: exit $rc"
  od -c "$work/err" | tail -5
fi
echo "progress on a stream" >"$work/case"
run --progress
if [[ $rc == 0 ]] && grep -q 'dnsresolve: [0-9]* names' "$work/err"; then
  pass "progress on a stream: a count and a rate"
else
  fail "progress on a stream: exit $rc"
  od -c "$work/err" | tail -5
fi

# --- What the user asked for on standard error ----------------------------
echo "standard error full or closed" >"$work/case"
for asked in --stats --progress; do
  for target in full closed; do
    rc=0
    if [[ $target == full ]]; then
      printf 'localhost\n' | timeout "$CASE_SECONDS" "$TOOL" $asked >"$work/out" 2>/dev/full || rc=$?
    else
      printf 'localhost\n' | timeout "$CASE_SECONDS" "$TOOL" $asked >"$work/out" 2>&- || rc=$?
    fi
    if [[ $rc == 2 && $(cat "$work/out") == "localhost${T}OK${T}127.0.0.1" ]]; then
      pass "$asked with standard error $target: the line written, exit 2"
    else
      fail "$asked with standard error $target: exit $rc"
    fi
  done
done

# --- Statistics -----------------------------------------------------------
# TRY_AGAIN is not cached: every pass resolves the name again.
input="unknown.test"$'\n'"localhost"$'\n'
run -j 1 --repeat 5 --stats
if [[ $(stat lookups) == 10 && $(stat "system resolutions") == 6 && $(stat "cache hits") == 4 &&
  $(stat "failure records added") == 0 ]]; then
  pass "stats: TRY_AGAIN resolved on every pass"
else
  fail "stats: TRY_AGAIN"
  cat "$work/err"
fi

# With "hosts: files", a missing name fails as HOST_NOT_FOUND and is cached.
dnsr_bind "$work/nsswitch.files" /etc/nsswitch.conf
input="missing.test"$'\n'"we\"ird\\name"$'\n'$'\x01\xff'"x"$'\n'
expect "json: names with any bytes stay valid JSON" 1 \
  '{"name":"missing.test","status":"HOST_NOT_FOUND","addresses":[],"ttl":null,"stale":false}
{"name":"we\"ird\\name","status":"HOST_NOT_FOUND","addresses":[],"ttl":null,"stale":false}
{"name":"\u0001\ufffdx","status":"HOST_NOT_FOUND","addresses":[],"ttl":null,"stale":false}
' --json

input="" distinct=12
for round in 1 2 3 4; do
  for ((i = 0; i < 10; i++)); do input+="h$i.bulk.test"$'\n'; done
  input+="localhost"$'\n'"missing.test"$'\n'"$long"$'\n'
done
for threads in 1 8; do
  run -j $threads --repeat 25 --stats
  lookups=$(stat lookups) leads=$(stat "system resolutions") hits=$(stat "cache hits")
  joins=$(stat "joined waits") cached=$(stat "records in cache now")
  ok=1
  [[ $rc == 1 && $(wc -l <"$work/out") == 52 && $lookups == $((48 * 25)) ]] || ok=0
  [[ $(stat "distinct names") == $distinct && $((hits + joins + leads)) == "$lookups" ]] || ok=0
  grep -q '^failures: *200 (HOST_NOT_FOUND 100' "$work/err" || ok=0
  grep -q 'INVALID_NAME 100)' "$work/err" || ok=0
  # Every system resolution made one record (nothing was evicted).
  [[ $cached == "$leads" && $(stat evictions) == 0 ]] || ok=0
  if ((threads == 1)); then
    [[ $leads == $distinct && $joins == 0 && $(stat "failure records added") == 1 ]] || ok=0
  else
    [[ $leads -ge $distinct ]] || ok=0
  fi
  if ((ok)); then
    pass "stats: --repeat 25, $threads threads: $leads resolutions for $distinct names"
  else
    fail "stats: --repeat 25, $threads threads: exit $rc"
    cat "$work/err"
  fi
done

echo "$failures failed"
((failures == 0))
