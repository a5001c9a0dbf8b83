// The resolver's lock types. All are two-phase: construction cannot fail,
// InitLock() makes the lock usable and reports whether it could; an object
// whose InitLock() failed may only be destroyed. The lock operations are
// virtual so that another implementation can stand in behind the same
// interface. No lock is recursive: no thread acquires a lock it holds.
// Copying and moving are deleted.
#ifndef DNSRESOLVER_PLATFORM_READERWRITER_H_
#define DNSRESOLVER_PLATFORM_READERWRITER_H_

#include <pthread.h>

#include <atomic>

#include "SupportDefs.h"
#include "ThreadAnnotations.h"
#include "ThreadSlot.h"

// MReaderSWriter admits many holders of its shared side at once, or one
// holder of its exclusive side. It is phase-fair: a reader that finds a
// writer present waits at most for that writer phase, the one in progress
// when it arrived, however many writers queue behind it; and a writer waits
// only for the readers already inside or already admitted when it gets its
// turn, so readers cannot starve writers either. Writers among themselves
// take turns through a plain mutex, without a fairness promise.
//
// It is built for a read side taken by many threads at a high rate. A reader
// touches only its own counter, on cache lines of its own, and reads one
// writer word that changes only when a writer comes or goes; readers never
// write a line that another reader writes, so the shared side scales with
// the number of cores. The price is paid by writers, which scan every reader
// counter.
//
// Layout: one padded writer word W, then kMaxReaderSlots or fewer padded
// reader counters R[i]. W's low 32 bits count the writers waiting or
// holding; its high 32 bits are the epoch, the number of write sections
// ended so far (mod 2^32). A thread uses R[CurrentThreadSlot() mod count];
// threads beyond the count share counters, which stays correct because
// every change of a counter is an atomic read-modify-write and the proof
// below only needs "a counter is not 0 while one of its readers holds its
// unit". Under the sleep mutex: `waiting`, the readers asleep until the
// epoch moves on, and `admitted`, the readers let in by the last
// WriteUnlock that have not yet raised their counter.
//
//   ReadLock:    [R1] R[i] += 1; [R2] load W. If no writer, done. Otherwise
//                e = W's epoch (the phase it arrived in) and, keeping the
//                counter, spin a little on [R3] "epoch != e": if it moves
//                on, done. Else take the sleep mutex; if the epoch moved on
//                meanwhile, done. Else back off (R[i] -= 1, waking the
//                writer if that drained it), waiting += 1, sleep until the
//                epoch != e; then [R4] R[i] += 1 and admitted -= 1 (waking
//                the writer when it reaches 0), without looking at W.
//   ReadUnlock:  R[i] -= 1; if that made it 0 and a writer is counted, wake
//                it.
//   WriteLock:   [W1] W += 1 writer; take the writer mutex (one writer at a
//                time); [W2] wait until admitted is 0; [W3] wait until every
//                R[i] is 0.
//   WriteUnlock: under the sleep mutex: admitted += waiting, waiting = 0,
//                [W4] W += one epoch - one writer; wake the sleepers;
//                release the writer mutex.
//
// The accesses to W and R[i] are sequentially consistent, so they fall into
// one total order S consistent with each thread's program order and with
// happens-before. Only WriteUnlock moves the epoch, and only the holder of
// the writer mutex runs it, so the epoch moves once per write section.
//
// Mutual exclusion, three ways in:
//  (a) The fast path. A reader whose [R2] finds no writer and a writer
//      whose [W3] finds R[i] at 0: if the writer's [W1] preceded [R2] in S,
//      [R2] would see a writer (W stays counted until [W4]). So [R2]
//      precedes [W1], hence [R1] precedes the writer's load of R[i], which
//      sees at least 1. One of them waits. (Dekker's pattern: with
//      acquire/release alone each side could read the other's old value.)
//  (b) The epoch moved on while the reader kept its unit in R[i] since [R1]
//      (spin or under the sleep mutex). A writer that loaded R[i] before
//      [R1] in S was then holding the writer mutex, and it still holds it
//      at [R2] unless its own [W4] preceded [R2] (then it is gone). Since
//      only that holder moves the epoch, the first move after [R2] is its
//      [W4]: once the reader sees the epoch change, it has left. Every
//      later writer gets the writer mutex after that [W4], so its [W3]
//      follows [R1] in S and waits for the reader's unit.
//  (c) Admitted at the [W4] of writer X. The next writer Y takes the writer
//      mutex after X has added the reader to `admitted`; `admitted` only
//      grows in WriteUnlock, run by the mutex holder, so while Y holds it
//      the count only falls. The reader's [R4] increment precedes its
//      decrement of `admitted`, so when Y's [W2] sees 0 its [W3] sees the
//      reader's unit.
//
// Data visibility: R[i] -= 1 is a release and the writer's [W3] load that
// sees 0 an acquire; later changes of R[i] are read-modify-writes that
// continue the release sequence, so each reader's section happens before
// the next writer's. [W4] is a release, read (acquire) by [R2] or [R3], or
// followed by the sleep mutex that an admitted reader takes, so each
// writer's section happens before the readers that come after it. Every
// change of W is a read-modify-write too.
//
// No lost wake-up: each sleep is a condition-variable wait under the sleep
// mutex, and each change that ends one is made or followed by a signal
// under that mutex. A reader registers only after seeing, under the mutex,
// that the epoch is still e, so W still counts a writer whose [W4] (under
// the same mutex) is yet to come, sees it in `waiting` and wakes it. The
// writer sleeps in [W2] or [W3] only after testing under the mutex; the
// reader that drains a counter or `admitted` signals under it. A sleeping
// reader holds no unit in any counter, so no writer waits for a sleeper.
//
// The bounds. Reader: every way out of the slow path is "the epoch has
// moved on from e", and the first move after its arrival is the [W4] of
// the writer phase in progress then (by (b)), so it waits for that one
// writer's drain and section, and then for no writer: the next one waits
// in [W2]/[W3] for it. Writer: once it holds the writer mutex, no reader
// can be admitted and every newcomer finds it counted in W, so it waits
// for the readers already admitted (each needs only the sleep mutex), the
// readers inside, and at most one short spin of each reader that arrives
// meanwhile (after it, that reader sleeps until this writer's [W4]).
class DNSR_CAPABILITY("mutex") DNSRESOLVER_EXPORT MReaderSWriter {
 public:
  // Upper bound on reader counters (one per thread slot, up to this many).
  static constexpr int32 kMaxReaderSlots = 256;

  MReaderSWriter();
  MReaderSWriter(const MReaderSWriter&) = delete;
  MReaderSWriter& operator=(const MReaderSWriter&) = delete;
  virtual ~MReaderSWriter();

  // True when the lock is usable. Allocates the reader counters (a power of
  // two, at least 8 and at least twice the number of online processors, at
  // most kMaxReaderSlots); false when that allocation or a pthread object
  // could not be made. Calling it again on a usable lock is a no-op.
  bool InitLock();

  virtual void ReadLock() DNSR_ACQUIRE_SHARED();
  virtual void WriteLock() DNSR_ACQUIRE();
  virtual void ReadUnlock() DNSR_RELEASE_SHARED();
  virtual void WriteUnlock() DNSR_RELEASE();

 private:
  friend class MReaderSWriterPeer;  // tests: observes sleeping readers and writers

  struct alignas(kCacheLinePad) PaddedWord {
    std::atomic<uint64> fValue;
  };

  // The calling thread's reader counter.
  std::atomic<uint64>& ReaderCount();
  std::atomic<uint64>& WriterWord() { return fSlots[0].fValue; }

  void ReadLockSlow(std::atomic<uint64>& mine, uint64 seen);
  void ReleaseReader(std::atomic<uint64>& mine);
  void WakeWriter();
  void WaitForAdmitted();
  void WaitForReaders();

  // fSlots[0] is W, fSlots[1 .. fSlotMask + 1] the reader counters; null
  // until InitLock().
  PaddedWord* fSlots;
  uint32 fSlotMask;
  // One writer at a time; held from its turn in WriteLock to the end of
  // WriteUnlock.
  pthread_mutex_t fWriterMutex;
  // Guards the count below and the two sleeps, and orders every move of the
  // epoch. Held only for short steps, never while waiting for anything but
  // itself.
  pthread_mutex_t fSleepMutex;
  // Readers asleep until the epoch moves on. Guarded by fSleepMutex.
  int32 fWaitingReaders;
  // Readers let in by the last WriteUnlock that have not yet raised their
  // counter. Changed only under fSleepMutex; the writer-mutex holder reads
  // it without, since while it holds the writer mutex the count can only
  // fall.
  std::atomic<int32> fAdmittedReaders;
  pthread_cond_t fReadersMayGo;    // readers sleep here until the epoch moves
  pthread_cond_t fReadersDrained;  // the writer sleeps here in [W2] and [W3]
  int32 fInitStage;                // how many of the pthread objects above exist
};

// BasicReaderWriter is the reference implementation of the same contract: a
// writer-preferring pthread rwlock. Its shared side is one counter that every
// reader writes, so it does not scale across cores; it stays as the simple,
// obviously correct lock that the scalable one is tested and measured
// against.
class DNSR_CAPABILITY("mutex") DNSRESOLVER_EXPORT BasicReaderWriter {
 public:
  BasicReaderWriter();
  BasicReaderWriter(const BasicReaderWriter&) = delete;
  BasicReaderWriter& operator=(const BasicReaderWriter&) = delete;
  virtual ~BasicReaderWriter();

  // True when the lock is usable. Calling it again on a usable lock is a no-op.
  bool InitLock();

  virtual void ReadLock() DNSR_ACQUIRE_SHARED();
  virtual void WriteLock() DNSR_ACQUIRE();
  virtual void ReadUnlock() DNSR_RELEASE_SHARED();
  virtual void WriteUnlock() DNSR_RELEASE();

 private:
  pthread_rwlock_t fLock;
  bool fInitOK;
};

// SReaderSWriter admits one holder at a time, on either side: ReadLock and
// WriteLock both take the same exclusive mutex. The resolver uses only the
// exclusive side.
class DNSR_CAPABILITY("mutex") DNSRESOLVER_EXPORT SReaderSWriter {
 public:
  SReaderSWriter();
  SReaderSWriter(const SReaderSWriter&) = delete;
  SReaderSWriter& operator=(const SReaderSWriter&) = delete;
  virtual ~SReaderSWriter();

  bool InitLock();

  virtual void ReadLock() DNSR_ACQUIRE();
  virtual void WriteLock() DNSR_ACQUIRE();
  virtual void ReadUnlock() DNSR_RELEASE();
  virtual void WriteUnlock() DNSR_RELEASE();

 private:
  pthread_mutex_t fMutex;
  bool fInitOK;
};

#endif  // DNSRESOLVER_PLATFORM_READERWRITER_H_
