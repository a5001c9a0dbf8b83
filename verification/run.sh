#!/usr/bin/env bash
# Model-checks the lead/join/finish hand-off (handoff.pml) with SPIN:
#   1. the protocol as built must show no error at all;
#   2. the variant without the finish-lock hold (-DNO_FINISH_HOLD) must report
#      the use of a destroyed record; that failure is expected.
# Works in a temporary directory, so no pan* or trail files are left behind.
# Exits non-zero when either outcome differs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
model="$here/handoff.pml"

if ! dpkg -s spin >/dev/null 2>&1; then
  echo "spin: installing the Debian package"
  if ! apt-get install -y --no-install-recommends spin >/dev/null; then
    apt-get update >/dev/null
    apt-get install -y --no-install-recommends spin >/dev/null
  fi
fi
command -v spin >/dev/null || { echo "spin: not found after installation" >&2; exit 1; }
command -v gcc >/dev/null || { echo "spin: gcc is needed to build the verifier" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# check NAME [spin defines...]: builds and runs the verifier in $work/NAME,
# prints SPIN's summary, leaves the full report in $work/NAME/pan.out.
check() {
  local name="$1"
  shift
  mkdir -p "$work/$name"
  cp "$model" "$work/$name/handoff.pml"
  (
    cd "$work/$name"
    spin "$@" -a handoff.pml >spin.out 2>&1 || { cat spin.out >&2; exit 1; }
    # pan.c trips array-bound warnings of its own; they say nothing about the model.
    gcc -O2 -w -DSAFETY -o pan pan.c >gcc.out 2>&1 || { cat gcc.out >&2; exit 1; }
    ./pan -m100000 >pan.out 2>&1 || true
  ) || return 1
  echo "== $name: spin ${*:+$* }-a handoff.pml; ./pan -m100000"
  grep -E '^pan:[0-9]+:|errors:|states, stored|states, matched|transitions|max search depth|Search not completed|elapsed time' \
    "$work/$name/pan.out" | sed 's/^[[:space:]]*/   /'
}

status=0
start=$SECONDS

# 1. The protocol as built: no assertion violation, no invalid end state, and
#    the whole state space searched.
check protocol || exit 1
out="$work/protocol/pan.out"
if grep -q 'errors: 0$' "$out" && ! grep -qE 'max search depth too small|Search not completed' "$out"; then
  echo "PASS protocol: no error in the full state space"
else
  echo "FAIL protocol: SPIN found an error (replay: spin -t -p -g handoff.pml)" >&2
  status=1
fi

# 2. Without the finish-lock hold: a finisher destroys the record between a
#    joiner's search and its count-in; the joiner then uses the destroyed
#    record. The first error must be that one, not a deadlock or another check.
check no-finish-hold -DNO_FINISH_HOLD || exit 1
out="$work/no-finish-hold/pan.out"
if grep -qE '^pan:1: assertion violated (live\[rec\]|\(\(\(waitCount\[rec\]==0\))' "$out"; then
  replay="$(cd "$work/no-finish-hold" && spin -DNO_FINISH_HOLD -t handoff.pml 2>&1 || true)"
  line="$(sed -n 's/^spin: handoff.pml:\([0-9]*\), Error: assertion violated.*/\1/p' <<<"$replay" | head -n 1)"
  echo "   failing step (handoff.pml:$line): $(sed -n "${line}p" "$model" | sed 's/^[[:space:]]*//')"
  echo "PASS no-finish-hold: the expected race was found (a joiner uses a destroyed record)"
else
  echo "FAIL no-finish-hold: the race without the finish-lock hold was not reported" >&2
  status=1
fi

echo "spin checks took $((SECONDS - start)) s"
exit "$status"
