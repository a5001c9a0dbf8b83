#!/usr/bin/env bash
# Model-checks with SPIN:
#   handoff.pml, the lead/join/finish hand-off:
#     1. the protocol as built must show no error at all;
#     2. the variant without the finish-lock hold (-DNO_FINISH_HOLD) must
#        report the use of a destroyed record, the one without the second
#        look at the cache (-DNO_RECHECK) a second publication of the name,
#        and the one whose leaving joiner skips the done check
#        (-DNO_DONE_CHECK) a record never destroyed; those failures are
#        expected.
#   rwlock.pml, the phase-fair reader-writer lock:
#     3. the lock as built, with a counter per reader and with one counter
#        shared by both readers, must show no error at all;
#     4. the writer that skips the wait for admitted readers
#        (-DNO_ADMITTED_WAIT) must break mutual exclusion, and the admitted
#        reader that looks at W again (-DRECHECK_W) must break the reader
#        bound; those failures are expected.
# Works in a temporary directory, so no pan* or trail files are left behind.
# Exits non-zero when any outcome differs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

source "$here/../.ci/lib.sh"
dnsr_need spin gcc
command -v spin >/dev/null || { echo "spin: not found after installation" >&2; exit 1; }
command -v gcc >/dev/null || { echo "spin: gcc is needed to build the verifier" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# check MODEL NAME DEPTH [spin defines...]: builds and runs the verifier of
# MODEL (a file in this directory) in $work/NAME with search depth DEPTH,
# prints SPIN's summary, leaves the full report in $work/NAME/pan.out.
check() {
  local model="$1" name="$2" depth="$3"
  shift 3
  mkdir -p "$work/$name"
  cp "$here/$model" "$work/$name/$model"
  (
    cd "$work/$name"
    spin "$@" -a "$model" >spin.out 2>&1 || { cat spin.out >&2; exit 1; }
    # pan.c trips array-bound warnings of its own; they say nothing about the model.
    gcc -O2 -w -DSAFETY -o pan pan.c >gcc.out 2>&1 || { cat gcc.out >&2; exit 1; }
    ./pan -m"$depth" >pan.out 2>&1 || true
  ) || return 1
  echo "== $name: spin ${*:+$* }-a $model; ./pan -m$depth"
  grep -E '^pan:[0-9]+:|errors:|states, stored|states, matched|transitions|max search depth|Search not completed|elapsed time' \
    "$work/$name/pan.out" | sed 's/^[[:space:]]*/   /'
}

# passes NAME: the run found no error and searched the whole state space.
passes() {
  local out="$work/$1/pan.out"
  grep -q 'errors: 0$' "$out" && ! grep -qE 'max search depth too small|Search not completed' "$out"
}

# failing_step MODEL NAME [spin defines...]: prints the model line of the
# first assertion that failed.
failing_step() {
  local model="$1" name="$2"
  shift 2
  local replay line
  replay="$(cd "$work/$name" && spin "$@" -t "$model" 2>&1 || true)"
  line="$(sed -n "s/^spin: $model:\([0-9]*\), Error: assertion violated.*/\1/p" <<<"$replay" | head -n 1)"
  echo "   failing step ($model:$line): $(sed -n "${line}p" "$here/$model" | sed 's/^[[:space:]]*//')"
}

status=0
start=$SECONDS

# 1. The protocol as built: no assertion violation, no invalid end state, and
#    the whole state space searched.
check handoff.pml protocol 100000 || exit 1
if passes protocol; then
  echo "PASS protocol: no error in the full state space"
else
  echo "FAIL protocol: SPIN found an error (replay: spin -t -p -g handoff.pml)" >&2
  status=1
fi

# 2. Without the finish-lock hold: a finisher destroys the record between a
#    joiner's search and its count-in; the joiner then uses the destroyed
#    record. The first error must be that one, not a deadlock or another check.
check handoff.pml no-finish-hold 100000 -DNO_FINISH_HOLD || exit 1
out="$work/no-finish-hold/pan.out"
if grep -qE '^pan:1: assertion violated (live\[rec\]|\(\(\(waitCount\[rec\]==0\))' "$out"; then
  failing_step handoff.pml no-finish-hold -DNO_FINISH_HOLD
  echo "PASS no-finish-hold: the expected race was found (a joiner uses a destroyed record)"
else
  echo "FAIL no-finish-hold: the race without the finish-lock hold was not reported" >&2
  status=1
fi

# 2b. Without the second look at the cache under the in-progress lock: a
#    thread that missed before a whole resolution ended leads again and
#    publishes a second record.
check handoff.pml no-recheck 100000 -DNO_RECHECK || exit 1
if grep -qE 'pan:1: assertion violated +!\(cached\)' "$work/no-recheck/pan.out"; then
  failing_step handoff.pml no-recheck -DNO_RECHECK
  echo "PASS no-recheck: the expected duplicate was found (a name published twice)"
else
  echo "FAIL no-recheck: the duplicate lead without the second look was not reported" >&2
  status=1
fi

# 2c. A joiner that gives up counts itself out without looking at the done
#    flag: after the hand-off counted it, its unit is stranded and the
#    record is never destroyed.
check handoff.pml no-done-check 100000 -DNO_DONE_CHECK || exit 1
if grep -qE 'pan:1: assertion violated +!\(live\[i\]\)' "$work/no-done-check/pan.out"; then
  failing_step handoff.pml no-done-check -DNO_DONE_CHECK
  echo "PASS no-done-check: the expected leak was found (a record never destroyed)"
else
  echo "FAIL no-done-check: the joiner leaving without the done check was not reported" >&2
  status=1
fi

# 3. The reader-writer lock as built, with own and with shared reader
#    counters: mutual exclusion, both bounds, no invalid end state, the whole
#    state space searched. (Each run takes about 12 s and 1 GB.)
for variant in rwlock:"" rwlock-shared-slot:-DSHARED_SLOT; do
  name="${variant%%:*}"
  check rwlock.pml "$name" 5000000 ${variant#*:} || exit 1
  if passes "$name"; then
    echo "PASS $name: no error in the full state space"
  else
    echo "FAIL $name: SPIN found an error (replay: spin ${variant#*:} -t -p -g rwlock.pml)" >&2
    status=1
  fi
done

# 4. The controls. Without [W2] a writer drains the counters before a reader
#    admitted by the previous WriteUnlock has raised its own, and both get in.
#    With the old rule (an admitted reader sleeps again while a writer is
#    counted) a reader sees a second write section end before it gets in.
check rwlock.pml no-admitted-wait 5000000 -DNO_ADMITTED_WAIT || exit 1
if grep -qF 'pan:1: assertion violated ((writersIn==0)&&(readersIn==0))' \
  "$work/no-admitted-wait/pan.out"; then
  failing_step rwlock.pml no-admitted-wait -DNO_ADMITTED_WAIT
  echo "PASS no-admitted-wait: the expected failure was found (a writer enters with a reader inside)"
else
  echo "FAIL no-admitted-wait: the writer that skips admitted readers was not caught" >&2
  status=1
fi
check rwlock.pml recheck-w 5000000 -DRECHECK_W || exit 1
if grep -qF 'pan:1: assertion violated (ended[r]<=1)' "$work/recheck-w/pan.out"; then
  failing_step rwlock.pml recheck-w -DRECHECK_W
  echo "PASS recheck-w: the expected failure was found (a reader waits for two write sections)"
else
  echo "FAIL recheck-w: the reader that waits for W to clear was not caught" >&2
  status=1
fi

echo "spin checks took $((SECONDS - start)) s"
exit "$status"
