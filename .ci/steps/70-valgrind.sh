#!/usr/bin/env bash
# valgrind memcheck over the unit test binaries of build/default (or of
# $DNSR_VALGRIND_BUILD): any memory error or leak fails the step. The three
# binaries run side by side. Excluded, because valgrind runs one thread at a
# time and these depend on many threads running at once (ThreadSanitizer and
# the plain runs cover them):
#   SemaphoreTest.ReleaseRacingWithDeleteByTheWokenWaiter  2000 rounds against
#     a spinning churn thread; stretched to many minutes
#   ReaderWriterTest/*.ReadersHoldTheLockTogether  300 readers must meet
#     inside the lock within its bound
# Also excluded: HostInfoListTest.AgeListOwnsTheRecordsNameIndexDoesNot and
# HostInfoItemTest.CreateKeepsALongNameInTheRecordsChunk, which watch frees
# through the binary's own operator delete (DeleteWatch);
# memcheck replaces operator delete, so the frees it expects are never seen.
# And ForkTest.*: its children are forked while other threads are inside the
# resolver, so a child inherits those threads' allocations without the
# threads that would free them, and memcheck's leak check in the child
# reports them and fails it.
# The plain and sanitizer runs cover all of these.
# --fair-sched=yes: valgrind runs one thread at a time, and its default hand-
# over lets a thread that spins on the semaphores (the stale-id users of
# SemaphoreTest.ConcurrentCreateDeleteWithStaleIds) keep the processor while
# the threads it races wait; on a loaded machine they then stay stuck past the
# test's 30 s hang limit. The fair hand-over runs every runnable thread in turn.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
source .ci/lib.sh
dnsr_need valgrind

declare -A filter=(
  [platform_tests]="-SemaphoreTest.ReleaseRacingWithDeleteByTheWokenWaiter:ReaderWriterTest/*.ReadersHoldTheLockTogether"
  [cache_tests]="-HostInfoListTest.AgeListOwnsTheRecordsNameIndexDoesNot:HostInfoItemTest.CreateKeepsALongNameInTheRecordsChunk"
  [resolver_tests]="-ForkTest.*"
)
build=${DNSR_VALGRIND_BUILD:-build/default}
dir=$build/tests
out=$build/valgrind
mkdir -p "$out"
start=$SECONDS
pids=()
for t in platform_tests cache_tests resolver_tests; do
  [ -x "$dir/$t" ] || { echo "valgrind: $dir/$t missing"; exit 1; }
  (
    t0=$SECONDS
    rc=0
    valgrind --tool=memcheck --fair-sched=yes --error-exitcode=1 --leak-check=full --track-fds=no -q \
      "$dir/$t" --gtest_filter="${filter[$t]}" >"$out/$t.log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - t0))" >"$out/$t.rc"
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

failed=0
for t in platform_tests cache_tests resolver_tests; do
  read -r rc secs <"$out/$t.rc"
  passed=$(grep -oE '\[  PASSED  \] [0-9]+ tests?' "$out/$t.log" | grep -oE '[0-9]+' || echo 0)
  errors=$(grep -cE '^==[0-9]+== .*(Invalid|uninitialised|Mismatched|definitely lost|possibly lost|Syscall param)' "$out/$t.log" || true)
  echo "valgrind: $t: rc $rc, $passed tests passed, $errors error reports, $secs s"
  if [ "$rc" != 0 ]; then
    failed=1
    tail -n 60 "$out/$t.log"
  fi
done
echo "valgrind: total $((SECONDS - start)) s"
exit "$failed"
