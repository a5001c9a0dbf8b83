/*
 * The lead/join/finish hand-off of DNSResolver::LookupUseCache, as the
 * resolver builds it, for four threads that miss the cache on one name.
 *
 * A thread that finds no in-progress record looks at the cache once more
 * under the in-progress lock, then leads: it creates the record, resolves
 * with no lock held, publishes (or not, like TRY_AGAIN) and hands off. A
 * thread that finds the record joins: it counts itself in and blocks on the
 * wait semaphore. The hand-off: under the finish lock the lead unlists the
 * record, marks it done and reads the waiter count n; it then releases n
 * units at once and checks out. Each woken joiner reads the result and
 * checks out; the last to check out destroys the record.
 *
 * A joiner may give up waiting at any moment (its wait limit). It then takes
 * the finish lock: if the record is not done it counts itself out and
 * returns; if it is done, a unit was released for it, which it takes before
 * reading the result and checking out like the others.
 *
 * Checked (spin -a; gcc -DSAFETY; ./pan):
 *   - every access to a record finds it alive (not yet destroyed);
 *   - every record is destroyed exactly once, none is left over, and no
 *     unit of its wait semaphore is left when it is destroyed;
 *   - every thread that joined and did not give up returns the result its
 *     lead stored;
 *   - a name is published at most once (one cache record);
 *   - no invalid end state: nobody blocks forever on a lock or semaphore.
 *
 * Controls, each of which must fail:
 *   -DNO_FINISH_HOLD  the joiner's search and count-in are not covered by the
 *                     finish lock: a hand-off reads a count that misses a
 *                     joiner, which then waits on a record destroyed under it
 *                     (or for a unit that never comes);
 *   -DNO_RECHECK      no second look at the cache before leading: a thread
 *                     that missed before a whole resolution ended leads again
 *                     and publishes a second record;
 *   -DNO_DONE_CHECK   a joiner that gives up counts itself out without
 *                     looking at the done flag: after the hand-off counted it,
 *                     its unit is stranded and the record never destroyed.
 *
 * What is abstracted: the cache is a flag (a probe, the second look or a
 * publication is one step under fCacheLock); a lead's result either is
 * published or, like TRY_AGAIN, is not, so later arrivals can miss the cache
 * and lead again; a timed wait is a choice that is always open until a unit
 * is taken; allocation and semaphore-creation failures of the lead are not
 * modelled.
 */

#define NTHREADS 4   /* threads calling LookupUseCache on the same name */
#define NONE 255     /* no record */
#define UNSET 0      /* result not yet stored */

/* Locks hold 0 when free, else the holder's pid (callers have pid 1..4). */
byte finishLock;      /* DNSResolver::fFinishLock (exclusive) */
byte inProgressLock;  /* DNSResolver::fInProgressLock (exclusive) */

#define LOCK(l)   atomic { l == 0 -> l = _pid }
#define UNLOCK(l) atomic { assert(l == _pid); l = 0 }

/* The cache, reduced to whether a result for the name was published. */
bool cached;
byte cachedResult;

/* DNSResolver::fInProgressTable: the record for the name, or NONE. */
byte inList = NONE;

/*
 * InProgressItem records. A thread leads at most once, so the record a
 * thread creates is indexed by that thread; slots are never reused, and
 * live[] stays false once a record is destroyed.
 */
bool created[NTHREADS];
bool live[NTHREADS];
byte destroyed[NTHREADS];
byte waitSem[NTHREADS];    /* wait semaphore, count 0 at creation */
byte waitCount[NTHREADS];  /* InProgressItem::WaitCount, under fFinishLock */
bool isDone[NTHREADS];       /* InProgressItem::Done, under fFinishLock */
byte readers[NTHREADS];    /* InProgressItem reader count (atomic) */
byte result[NTHREADS];     /* InProgressItem::Result */
byte stored[NTHREADS];     /* model only: the value the lead stored */

/* acquire_sem: blocks until a unit is available; the record must be alive. */
#define ACQUIRE(sem, p) atomic { sem[p] > 0 -> assert(live[p]); sem[p]-- }

/* InProgressItem::CheckOut, and delete by the last reader. */
inline CheckOut(p) {
  atomic {
    assert(live[p] && readers[p] > 0);
    readers[p]--;
    if
    :: readers[p] == 0 ->
      assert(waitSem[p] == 0);  /* every released unit was taken */
      live[p] = false;
      destroyed[p]++
    :: else
    fi
  }
}

/* DNSResolver::Finish(p), run by the lead; `n` is a local of the caller. */
inline Finish(p, n) {
  LOCK(finishLock);
  LOCK(inProgressLock);
  atomic {  /* fInProgressTable->Remove(p) */
    assert(live[p] && inList == p);
    inList = NONE
  }
  UNLOCK(inProgressLock);
  atomic {  /* n = WaitCount(); Readers(n + 1); Done(true) */
    assert(live[p]);
    n = waitCount[p];
    readers[p] = n + 1;
    isDone[p] = true
  }
  UNLOCK(finishLock);
  atomic {  /* ReleaseWaitSem(n): n units at once; p is alive (our own
               reader unit keeps it) */
    assert(live[p]);
    waitSem[p] = waitSem[p] + n
  }
  CheckOut(p)
}

/*
 * Declared first so that it runs as pid 0: waits until every caller has
 * returned, then checks what is left.
 */
active proctype Checker() {
  byte i;
  _nr_pr == 1;
  assert(inList == NONE && finishLock == 0 && inProgressLock == 0);
  for (i : 0 .. NTHREADS - 1) {
    assert(!live[i]);
    assert(destroyed[i] == (created[i] -> 1 : 0))
  }
}

/* One call of DNSResolver::LookupUseCache(name, address). */
active [NTHREADS] proctype Caller() {
  byte me = _pid - 1;
  byte rec = NONE;  /* the record this thread found or created */
  byte r = UNSET;   /* the result it returns */
  byte n;           /* waiter count read in Finish */
  bool joined;
  bool gaveUp;

  /* cache probe under fCacheLock (shared); a hit returns at once */
  if
  :: cached -> r = cachedResult; goto done
  :: else
  fi;

#ifdef NO_FINISH_HOLD
  LOCK(finishLock);  /* only waits for a hand-off already under way */
  UNLOCK(finishLock);
#else
  LOCK(finishLock);  /* held until the count-in */
#endif
  LOCK(inProgressLock);
  atomic {  /* fInProgressTable->Find(key) */
    rec = inList;
    assert(rec == NONE || live[rec])
  }
  if
  :: rec != NONE ->
    /* join */
    UNLOCK(inProgressLock);
    atomic {  /* WaitCount(WaitCount() + 1), under fFinishLock */
      assert(live[rec]);
      waitCount[rec]++
    }
#ifndef NO_FINISH_HOLD
    UNLOCK(finishLock);
#endif
    joined = true;
    /* DNSResolver::Join: the wait, which may give up at any moment */
    if
    :: ACQUIRE(waitSem, rec)
    :: skip ->  /* acquire_sem_timeout returned B_TIMED_OUT */
      LOCK(finishLock);
#ifdef NO_DONE_CHECK
      atomic { assert(live[rec]); waitCount[rec]-- }
      UNLOCK(finishLock);
      gaveUp = true;
      goto done;
#else
      assert(live[rec]);  /* reading Done() */
      if
      :: !isDone[rec] ->
        atomic { assert(live[rec]); waitCount[rec]-- }
        UNLOCK(finishLock);
        gaveUp = true;
        goto done
      :: else ->
        UNLOCK(finishLock);
        ACQUIRE(waitSem, rec)  /* the unit released for this thread */
      fi
#endif
    fi;
    atomic {  /* Result(), IPAddress() */
      assert(live[rec]);
      r = result[rec]
    }
    CheckOut(rec)
  :: else ->
#ifndef NO_FINISH_HOLD
    UNLOCK(finishLock);
#endif
#ifndef NO_RECHECK
    /* FindCachedLocked: the cache again, under fInProgressLock */
    if
    :: cached ->
      r = cachedResult;
      UNLOCK(inProgressLock);
      goto done
    :: else
    fi;
#endif
    /* lead: DNSResolver::Lead, entered with fInProgressLock held */
    rec = me;
    atomic {  /* new InProgressItem; InitSem(); WaitCount(0); HostName(name) */
      created[rec] = true;
      live[rec] = true;
      waitSem[rec] = 0;
      waitCount[rec] = 0
    }
    atomic {  /* fInProgressTable->Insert(p): at most one record per name */
      assert(inList == NONE);
      inList = rec
    }
    UNLOCK(inProgressLock);  /* others can join */
    atomic {  /* system resolution with no lock held, then Result(r) */
      assert(live[rec]);
      result[rec] = 10 + rec;
      stored[rec] = result[rec];
      r = result[rec]
    }
    if  /* DNSResolver::Publish under fCacheLock alone, or TRY_AGAIN: not cached */
    :: atomic {
         assert(!cached);  /* at most one record per name */
         cached = true;
         cachedResult = r
       }
    :: skip
    fi;
    Finish(rec, n)
  fi;

done:
  /* a thread that joined and stayed returns the result its lead stored */
  assert(!joined || gaveUp || (r != UNSET && r == stored[rec]))
}
