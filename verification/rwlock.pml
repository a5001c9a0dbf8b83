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
 *   -DRECHECK_W          an admitted reader looks at W and registers again
 *                        while a writer is counted (the old writer-
 *                        preferring rule). Must fail the reader bound.
 *
 * The properties are steps 2 to 4 (mutual exclusion), 8 and 9 (no invalid
 * end state) and 10 (the bounds) of the argument in platform/ReaderWriter.h.
 *
 * Abstractions: every atomic access is a single step in one sequentially
 * consistent memory. The code makes seq_cst every access that the argument
 * orders in one total order (steps 2, 3, 4 and 9); the rest are acquire,
 * release or relaxed where steps 5 to 7 of the argument show that enough,
 * which this model does not check. An exchange loop
 * is its loads and its successful exchange; a spin is one look at
 * the epoch at a time of SPIN's choosing; the writer's spin before it
 * sleeps on a counter adds nothing (it only loads); condition variables
 * wake only when signalled (spurious wake-ups only re-test a loop
 * condition). The epoch is kept mod 4: the reader bound fails at the
 * second end of a section, long before the epoch could wrap to a value a
 * reader remembers.
 */

#define NR 2  /* readers */
#define NW 2  /* writers (two Writer processes are started below) */

#ifdef SHARED_SLOT
#define NSLOTS 1
#define SLOT(r) 0
#else
#define NSLOTS 2
#define SLOT(r) (r)
#endif

/* The lock's state. */
byte cnt[NSLOTS];  /* reader counters R[i] */
byte wcount;       /* W, writers counted (waiting or holding) */
byte waiting;      /* W, readers registered in the current phase */
byte epoch;        /* W, the epoch (mod 4) */
byte admitted;     /* the admitted count */
bit writerAsleep;  /* the writer-asleep flag */
byte sleeping;     /* fSleepingReaders, under smutex */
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

/* WakeWriter, called by a reader whose decrement made a count 0 when it
   then read the writer-asleep flag as set. */
#define WAKE_WRITER_IF(last) \
  if \
  :: last && writerAsleep -> LOCK(smutex); drainedWaits = 0; UNLOCK(smutex) \
  :: else \
  fi; \
  last = 0

/* The writer's WaitUntilZero: test; sleep under smutex with the flag set
   before the last test. */
#define WAIT_UNTIL_ZERO(x) \
  if \
  :: x == 0 \
  :: else -> \
     LOCK(smutex); \
     writerAsleep = 1; \
     do \
     :: x != 0 -> WAIT_DRAINED \
     :: else -> break \
     od; \
     writerAsleep = 0; \
     UNLOCK(smutex) \
  fi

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
     /* [R3] the registration loop, still holding the unit: each pass either
        sees the epoch moved or adds itself to W in one exchange */
     atomic {
       if
       :: epoch != e -> goto enter
       :: else -> waiting++
       fi
     }
     /* back off */
     atomic { cnt[SLOT(r)]--; last = (cnt[SLOT(r)] == 0) };
     WAKE_WRITER_IF(last);
spin:
     if                                                /* the spin: one look */
     :: epoch != e -> goto admit
     :: true
     fi;
     LOCK(smutex);
     sleeping++;
     do
     :: epoch == e -> WAIT_MAYGO(r)
     :: else -> break
     od;
     sleeping--;
     UNLOCK(smutex);
admit:
#ifdef RECHECK_W
     atomic {
       if
       :: wcount != 0 ->
          admitted--; last = (admitted == 0); e = epoch; waiting++
       :: else
       fi
     };
     if
     :: e != epoch -> skip
     :: else -> WAKE_WRITER_IF(last); goto spin
     fi;
#endif
     cnt[SLOT(r)]++;                                   /* [R4] */
     atomic { admitted--; last = (admitted == 0) };
     WAKE_WRITER_IF(last);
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
     WAKE_WRITER_IF(last)
  od
}

proctype Writer() {
  byte i;
  byte n;      /* registered readers seen by this pass of WriteUnlock */
  byte wc;     /* writers counted, seen by the same pass */
  byte added;  /* registered readers added to admitted so far */
  bit done;
  byte r;
end_idle:
  do
  :: /* WriteLock */
     wcount++;                                         /* [W1] */
     LOCK(wmutex);
     atomic { turnHeld = 1; bypass[0] = 0; bypass[1] = 0 };
#ifndef NO_ADMITTED_WAIT
     WAIT_UNTIL_ZERO(admitted);                        /* [W2] */
#endif
     i = 0;
     do                                                /* [W3] */
     :: i < NSLOTS -> WAIT_UNTIL_ZERO(cnt[i]); i++
     :: else -> break
     od;
     i = 0;
     atomic {
       assert(writersIn == 0 && readersIn == 0);
       writersIn++;
       turnHeld = 0
     };
     writersIn--;
     /* WriteUnlock: load W, add the newly registered readers to admitted,
        then try the exchange; a failed one (W changed) goes round again */
     do
     :: atomic { n = waiting; wc = wcount };
        if
        :: n > added -> admitted = admitted + (n - added); added = n
        :: else
        fi;
        atomic {                                       /* [W4] */
          if
          :: waiting == n && wcount == wc ->
             epoch = (epoch + 1) % 4;
             wcount--;
             waiting = 0;
             done = 1;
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
          :: else
          fi
        };
        if
        :: done -> break
        :: else
        fi
     od;
     done = 0; n = 0; wc = 0;
     if
     :: added != 0 ->
        LOCK(smutex);
        if                                             /* pthread_cond_broadcast */
        :: sleeping != 0 -> atomic { mayGoWaits[0] = 0; mayGoWaits[1] = 0 }
        :: else
        fi;
        UNLOCK(smutex)
     :: else
     fi;
     added = 0;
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
