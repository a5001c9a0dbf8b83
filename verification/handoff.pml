/*
 * The lead/join/finish hand-off of DNSResolver::LookupUseCache, as the
 * resolver builds it, for four threads that miss the cache on one name.
 *
 * A thread that finds no in-progress record leads: it creates the record,
 * resolves with no lock held and then finishes. A thread that finds the
 * record joins: it counts itself in, blocks on the wait semaphore, takes the
 * lead's result and finishes in turn. Each finisher wakes one waiter (the
 * chained release); the finisher that reads a waiter count of 0 removes the
 * record from the in-progress list and destroys it.
 *
 * Checked (spin -a; gcc -DSAFETY; ./pan):
 *   - every access to a record finds it alive (not yet destroyed);
 *   - every record is destroyed exactly once, and none is left over;
 *   - every thread that joined returns the result its lead stored;
 *   - no invalid end state: nobody blocks forever on a lock or semaphore.
 *
 * -DNO_FINISH_HOLD builds the protocol without the finish-lock hold over a
 * joiner's search and count-in (the joiner only waits for a hand-off already
 * under way). It must fail: a finisher reads a waiter count of 0 and destroys
 * the record between a joiner's search and its count-in.
 *
 * A thread about to lead looks at the cache again under the in-progress
 * lock; checked: a name is published at most once (one cache record).
 * -DNO_RECHECK leaves that look out and must fail: a thread that missed the
 * cache reaches the search after a whole resolution ended and publishes a
 * second record.
 *
 * What is abstracted: the cache is a flag (a probe, the second look or a
 * publication is one step under fCacheLock); a lead's
 * result either is published or, like TRY_AGAIN, is not, so later arrivals
 * can miss the cache and lead again; allocation and semaphore-creation
 * failures of the lead are not modelled.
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

/* DNSResolver::fInProgressList: the record for the name, or NONE. */
byte inList = NONE;

/*
 * InProgressItem records. A thread leads at most once, so the record a
 * thread creates is indexed by that thread; slots are never reused, and
 * live[] stays false once a record is destroyed.
 */
bool created[NTHREADS];
bool live[NTHREADS];
byte destroyed[NTHREADS];
byte itemSem[NTHREADS];    /* InProgressItem item semaphore, count 1 */
byte waitSem[NTHREADS];    /* InProgressItem wait semaphore, count 0 */
byte waitCount[NTHREADS];  /* InProgressItem::WaitCount, under the item sem */
byte result[NTHREADS];     /* InProgressItem::Result */
byte stored[NTHREADS];     /* model only: the value the lead stored */

/*
 * acquire_sem blocks until a unit is available. Deleting a semaphore wakes
 * its blocked waiters with B_BAD_SEM_ID, after which the caller goes on to
 * use the record; both ends are an access to the record, so both assert it
 * is alive.
 */
#define ACQUIRE(sem, p) atomic { (!live[p] || sem[p] > 0) -> assert(live[p]); sem[p]-- }
/* release_sem reads nothing of the record after the unit becomes visible. */
#define RELEASE(sem, p) atomic { assert(live[p]); sem[p]++ }

/*
 * DNSResolver::Finish(p). `n` is a local of the caller: the waiter count
 * this finisher read.
 */
inline Finish(p, n) {
  LOCK(finishLock);        /* fFinishLock.WriteLock() */
  ACQUIRE(itemSem, p);     /* p->AcquireItemSem() */
  /* reads the waiter count under fFinishLock and the item semaphore, and
     takes one waiter off it when there is one */
  atomic {
    assert(live[p]);
    n = waitCount[p];
    if
    :: n > 0 -> waitCount[p]--
    :: else
    fi
  }
  if
  :: n > 0 ->
    RELEASE(itemSem, p);   /* p->ReleaseItemSem() */
    UNLOCK(finishLock);    /* fFinishLock.WriteUnlock() */
    RELEASE(waitSem, p)    /* p->ReleaseWaitSem(): wakes one waiter; p is
                              not touched after this */
  :: else ->
    RELEASE(itemSem, p);   /* p->ReleaseItemSem() */
    LOCK(inProgressLock);  /* fInProgressLock.WriteLock() */
    atomic {               /* fInProgressList->Remove(p) */
      assert(live[p] && inList == p);
      inList = NONE
    }
    UNLOCK(inProgressLock);  /* fInProgressLock.WriteUnlock() */
    UNLOCK(finishLock);      /* fFinishLock.WriteUnlock() */
    atomic {                 /* delete p: frees its name and semaphores */
      assert(live[p]);
      assert(waitCount[p] == 0 && itemSem[p] == 1 && waitSem[p] == 0);
      live[p] = false;
      destroyed[p]++
    }
  fi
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

  /* cache probe under fCacheLock (shared); a hit returns at once */
  if
  :: cached -> r = cachedResult; goto done
  :: else
  fi;

#ifdef NO_FINISH_HOLD
  /* fFinishLock.WriteLock(); fFinishLock.WriteUnlock(): only waits for a
     hand-off already under way */
  LOCK(finishLock);
  UNLOCK(finishLock);
#else
  LOCK(finishLock);  /* fFinishLock.WriteLock(): held until the count-in */
#endif
  LOCK(inProgressLock);  /* fInProgressLock.WriteLock() */
  atomic {               /* fInProgressList->FindItemByHostName(name) */
    rec = inList;
    assert(rec == NONE || live[rec])
  }
  if
  :: rec != NONE ->
    /* join */
    UNLOCK(inProgressLock);  /* fInProgressLock.WriteUnlock() */
    ACQUIRE(itemSem, rec);   /* p->AcquireItemSem() */
    atomic {                 /* p->WaitCount(p->WaitCount() + 1) */
      assert(live[rec]);
      waitCount[rec]++
    }
    RELEASE(itemSem, rec);  /* p->ReleaseItemSem() */
#ifndef NO_FINISH_HOLD
    UNLOCK(finishLock);  /* fFinishLock.WriteUnlock(): the hold covered the
                            search and the count-in */
#endif
    joined = true;
    ACQUIRE(waitSem, rec);  /* p->AcquireWaitSem(): blocks, no lock held */
    atomic {                /* status = p->Result(); address from p->IPAddress() */
      assert(live[rec]);
      r = result[rec]
    }
    Finish(rec, n)
  :: else ->
    /* lead: DNSResolver::Lead, entered with fInProgressLock held */
#ifndef NO_FINISH_HOLD
    UNLOCK(finishLock);  /* fFinishLock.WriteUnlock() */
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
    rec = me;
    atomic {  /* new InProgressItem; InitSem(); WaitCount(0); HostName(name) */
      created[rec] = true;
      live[rec] = true;
      itemSem[rec] = 1;
      waitSem[rec] = 0;
      waitCount[rec] = 0
    }
    atomic {  /* fInProgressList->AddItem(p): at most one record per name */
      assert(inList == NONE);
      inList = rec
    }
    UNLOCK(inProgressLock);  /* fInProgressLock.WriteUnlock(): others can join */
    atomic {                 /* system resolution with no lock held, then
                                p->Result(r); p->IPAddress(a) */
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
  /* a thread that joined returns the result its lead stored */
  assert(!joined || (r != UNSET && r == stored[rec]))
}
