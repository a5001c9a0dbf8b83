/*
 * MReaderSWriter (platform/ReaderWriter.cpp), the phase-fair many-readers /
 * one-writer lock, for two readers and two writers that take it for ever.
 * Each step carries the label of the code's step ([R1] .. [W4], as in the
 * proof in platform/ReaderWriter.h) or the call it stands for.
 *
 * Checked (spin -a; gcc -DSAFETY; ./pan):
 *   - mutual exclusion: a writer enters only with nobody inside, a reader
 *     only with no writer inside;
 *   - the reader bound: no reader sees two write sections end between its
 *     arrival (the load of W that found a writer) and its entry;
 *   - the writer bound: while a writer holds the writer mutex and has not
 *     entered, no reader enters twice;
 *   - no invalid end state: nobody blocks for ever on a mutex or a
 *     condition variable.
 * A lost wake-up shows up as one of the bounds failing (a reader asleep
 * while the writers go on) or as an invalid end state.
 *
 * Variants:
 *   -DSHARED_SLOT        both readers use one counter (threads beyond the
 *                        counter count); must pass like the default.
 *   -DNO_ADMITTED_WAIT   the writer skips [W2]: it drains the counters
 *                        before the readers admitted by the previous
 *                        WriteUnlock have raised theirs. Must fail mutual
 *                        exclusion. (The bounds are not checked in this
 *                        variant: the admitted reader that the writer
 *                        missed also sees a second section end, and the
 *                        search would stop there first.)
 *   -DRECHECK_W          an admitted reader looks at W and goes back to
 *                        sleep while a writer is counted (the old writer-
 *                        preferring rule). Must fail the reader bound.
 *
 * Abstractions: sequentially consistent atomics are single steps (the code
 * makes every access to W and the counters seq_cst); a spin is one look at
 * the epoch at a time of SPIN's choosing; the writer's spin before it
 * sleeps on a counter adds nothing (it only loads); condition variables
 * wake only when signalled (spurious wake-ups only re-test a loop
 * condition). The epoch is kept mod 4: the reader bound fails at the
 * second end of a section, long before the epoch could wrap to a value a
 * reader remembers.
 */

#define NR 2  /* readers */
#define NW 2  /* writers */

#ifdef SHARED_SLOT
#define NSLOTS 1
#define SLOT(r) 0
#else
#define NSLOTS 2
#define SLOT(r) (r)
#endif

/* The lock's state. */
byte cnt[NSLOTS];  /* reader counters R[i] */
byte wcount;       /* W, writer half: writers waiting or holding */
byte epoch;        /* W, epoch half (mod 4) */
byte waiting;      /* fWaitingReaders, under smutex */
byte admitted;     /* fAdmittedReaders, changed under smutex */
byte wmutex;       /* fWriterMutex: 0 free, else the holder's pid */
byte smutex;       /* fSleepMutex */
bit mayGoWaits[NR];  /* reader r asleep on fReadersMayGo */
bit drainedWaits;    /* the writer asleep on fReadersDrained (one at most) */

#define LOCK(m)   atomic { m == 0 -> m = _pid }
#define UNLOCK(m) atomic { assert(m == _pid); m = 0 }

/* pthread_cond_wait: release the mutex and sleep in one step; after the
   wake-up, take the mutex again. */
#define WAIT_MAYGO(r) \
  atomic { assert(smutex == _pid); mayGoWaits[r] = 1; smutex = 0 }; \
  mayGoWaits[r] == 0; \
  LOCK(smutex)
#define WAIT_DRAINED \
  atomic { assert(smutex == _pid); drainedWaits = 1; smutex = 0 }; \
  drainedWaits == 0; \
  LOCK(smutex)
#define SIGNAL_DRAINED drainedWaits = 0

#ifdef NO_ADMITTED_WAIT
#define BOUND(x) skip
#else
#define BOUND(x) assert(x)
#endif

/* Observers (not part of the lock). */
byte readersIn;
byte writersIn;
bit arrived[NR];   /* reader r found a writer and has not entered yet */
byte ended[NR];    /* write sections ended since reader r arrived */
bit turnHeld;      /* a writer holds the writer mutex and has not entered */
byte bypass[NR];   /* entries of reader r since that turn began */

proctype Reader(byte r) {
  byte e;      /* the epoch it arrived in */
  bit last;
end_idle:
  do
  :: /* ReadLock */
     cnt[SLOT(r)]++;                                   /* [R1] */
     atomic {                                          /* [R2] */
       if
       :: wcount == 0 -> goto enter
       :: else -> e = epoch; arrived[r] = 1; ended[r] = 0
       fi
     }
     /* the spin, still holding the unit */
     if
     :: epoch != e -> goto enter                       /* [R3] */
     :: true
     fi;
     LOCK(smutex);
     if
     :: epoch != e -> UNLOCK(smutex); goto enter       /* [R3] */
     :: else
     fi;
     /* back off, waking the writer if that drained the counter */
     atomic {
       cnt[SLOT(r)]--;
       if
       :: cnt[SLOT(r)] == 0 -> SIGNAL_DRAINED
       :: else
       fi
     };
     waiting++;
sleep:
     do
     :: epoch == e -> WAIT_MAYGO(r)
     :: else -> break
     od;
#ifdef RECHECK_W
     if
     :: wcount != 0 ->
        atomic {
          admitted--;
          if
          :: admitted == 0 -> SIGNAL_DRAINED
          :: else
          fi
        };
        e = epoch; waiting++; goto sleep
     :: else
     fi;
#endif
     cnt[SLOT(r)]++;                                   /* [R4] */
     atomic {
       admitted--;
       if
       :: admitted == 0 -> SIGNAL_DRAINED
       :: else
       fi
     };
     UNLOCK(smutex);
enter:
     atomic {
       assert(writersIn == 0);
       readersIn++;
       arrived[r] = 0;
       if
       :: turnHeld -> bypass[r]++; BOUND(bypass[r] <= 1)
       :: else
       fi
     };
     readersIn--;
     /* ReadUnlock */
     atomic { cnt[SLOT(r)]--; last = (cnt[SLOT(r)] == 0) };
     if
     :: last && wcount != 0 -> LOCK(smutex); SIGNAL_DRAINED; UNLOCK(smutex)
     :: else
     fi;
     last = 0
  od
}

proctype Writer() {
  byte i;
  byte woken;
  byte r;
end_idle:
  do
  :: /* WriteLock */
     wcount++;                                         /* [W1] */
     LOCK(wmutex);
     atomic { turnHeld = 1; bypass[0] = 0; bypass[1] = 0 };
#ifndef NO_ADMITTED_WAIT
     if                                                /* [W2] */
     :: admitted == 0
     :: else ->
        LOCK(smutex);
        do
        :: admitted != 0 -> WAIT_DRAINED
        :: else -> break
        od;
        UNLOCK(smutex)
     fi;
#endif
     i = 0;
     do                                                /* [W3] */
     :: i < NSLOTS ->
        if
        :: cnt[i] == 0
        :: else ->
           LOCK(smutex);
           do
           :: cnt[i] != 0 -> WAIT_DRAINED
           :: else -> break
           od;
           UNLOCK(smutex)
        fi;
        i++
     :: else -> break
     od;
     i = 0;
     atomic {
       assert(writersIn == 0 && readersIn == 0);
       writersIn++;
       turnHeld = 0
     };
     writersIn--;
     /* WriteUnlock */
     LOCK(smutex);
     woken = waiting;
     waiting = 0;
     admitted = admitted + woken;
     atomic {                                          /* [W4] */
       epoch = (epoch + 1) % 4;
       wcount--;
       r = 0;
       do
       :: r < NR ->
          if
          :: arrived[r] -> ended[r]++; BOUND(ended[r] <= 1)
          :: else
          fi;
          r++
       :: else -> break
       od;
       r = 0
     };
     UNLOCK(smutex);
     if                                                /* pthread_cond_broadcast */
     :: woken != 0 -> atomic { mayGoWaits[0] = 0; mayGoWaits[1] = 0 }
     :: else
     fi;
     woken = 0;
     UNLOCK(wmutex)
  od
}

init {
  atomic {
    run Reader(0);
    run Reader(1);
    run Writer();
    run Writer()
  }
}
