// The resolver's lock types (tests/support/BasicReaderWriter.h holds the
// reference lock they are tested and measured against). All are two-phase: construction cannot
// fail, InitLock() makes the lock usable and reports whether it could; an object whose InitLock()
// failed may only be destroyed. No lock is recursive: no thread acquires a lock it holds. Copying
// and moving are deleted.
//
// AssertHeld() and, where the lock can tell, AssertReaderHeld() are for the
// top of a function that requires the lock: in a build without NDEBUG they
// abort unless the calling thread holds it (exclusively, or on either side),
// and for clang's analysis they state that it does. With NDEBUG they are
// empty. The checks read what the lock records of its holder in such builds
// (the exclusive holder's thread slot, the caller's reader counter).
#ifndef DNSRESOLVER_PLATFORM_READERWRITER_H_
#define DNSRESOLVER_PLATFORM_READERWRITER_H_

#include <pthread.h>

#include <atomic>
#include <cassert>

#include "SupportDefs.h"
#include "ThreadAnnotations.h"
#include "ThreadSlot.h"

// The shared pieces of the per-thread reader-counter locks (MReaderSWriter
// and the benchmarks' baseline): how many counters to make (a power of two,
// at least twice the online processors, within 8 .. max), and one round of
// a spin wait.
uint32 ReaderSlotCount(int32 max);
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The holder fields behind AssertHeld: the calling thread's mark (its
// thread slot plus one: never 0, and no other thread's), stored by the
// holder after taking a lock and cleared before releasing it. Relaxed: a
// thread reads its own mark back only while it holds the lock, and any
// other thread reads 0 or another's mark, never its own. Without NDEBUG
// only; with it the mark is never stored.
uint32 LockHolderMark();
inline void MarkLockHolder([[maybe_unused]] std::atomic<uint32>& holder,
                           [[maybe_unused]] bool held) {
#ifndef NDEBUG
  holder.store(held ? LockHolderMark() : 0, std::memory_order_relaxed);
#endif
}
inline bool IsLockHolder(const std::atomic<uint32>& holder) {
  return holder.load(std::memory_order_relaxed) == LockHolderMark();
}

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
// Layout: one padded line holding the writer word W, then kMaxReaderSlots
// or fewer padded reader counters R[i]. W packs three fields, changed
// together by atomic read-modify-writes: the writers counted (waiting or
// holding), the readers registered in the current phase, and the epoch,
// which moves on once per write section. A thread uses R[CurrentThreadSlot()
// mod count]; threads beyond the count share counters, which stays correct
// because every change of a counter is an atomic read-modify-write and the
// argument below only needs "a counter is not 0 while one of its readers
// holds its unit". Beside W: `admitted`, the readers let in by the last
// WriteUnlock that have not yet raised their counter.
//
//   ReadLock:    [R1] R[i] += 1; [R2] load W. No writer counted: done.
//                Otherwise e = W's epoch, the phase it arrived in, and
//                [R3], still holding the unit: in one exchange on W, either
//                see the epoch moved on (done, keeping the unit) or
//                register (W's readers += 1). Registered: back off
//                (R[i] -= 1), spin a little, then sleep, until the epoch
//                is no longer e; then [R4] R[i] += 1 and admitted -= 1,
//                without looking at W.
//   ReadUnlock:  R[i] -= 1.
//   WriteLock:   [W1] W's writers += 1; take the writer mutex (one writer
//                at a time); [W2] wait until admitted is 0; [W3] wait until
//                every R[i] is 0.
//   WriteUnlock: admitted += W's registered readers, then [W4] in one
//                exchange on W: epoch + 1, writers - 1, registered 0 (a
//                reader that registered meanwhile fails the exchange and is
//                added on the next pass); wake the sleeping readers; release
//                the writer mutex.
//
// The argument, in numbered steps. Every atomic access in ReaderWriter.cpp
// names the step that fixes its memory order; verification/rwlock.pml models
// the algorithm with the same [R1] .. [W4] labels and checks steps 2 to 4 and
// 8 to 10 in a sequentially consistent memory (steps 5 to 7 are about the
// orders themselves, which the model does not vary).
//
//  1. One total order. [R1], [R2], [R4], every decrement of R[i], [W1], the
//     loads of [W2] and [W3], the successful exchange of [W4], the readers'
//     decrements of `admitted` and the setting and reading of the
//     writer-asleep flag are seq_cst: they fall into one total order S that
//     agrees with each thread's program order and with happens-before. Every
//     change of W and of R[i] is a read-modify-write, so an acquire that reads
//     it continues every release made before it (a release sequence). Only
//     the writer-mutex holder runs WriteUnlock, so only it moves the epoch or
//     raises `admitted`.
//  2. Exclusion on the fast path (Dekker's pattern, [R1]/[R2] against
//     [W1]/[W3]). A reader whose [R2] finds no writer and a writer whose [W3]
//     finds R[i] at 0: if [W1] preceded [R2] in S, [R2] would see a writer (it
//     stays counted until its [W4]). So [R2] precedes [W1], hence [R1]
//     precedes the writer's load of R[i], which sees at least 1. One of them
//     waits. With acquire and release alone each side could read the other's
//     old value: all four accesses must be seq_cst.
//  3. Exclusion after the epoch hand-off ([R3] sees the epoch moved while the
//     reader kept its unit since [R1]). A writer that loaded R[i] before [R1]
//     in S held the writer mutex from then on, and still held it at [R2]
//     unless its own [W4] preceded [R2] in S (then it is gone, and [R2] read
//     W after it). As only the holder moves the epoch, the first move after
//     the value [R2] read is that writer's [W4], which S puts after [R2]:
//     once the reader sees the move, that writer has left. Every later writer
//     takes the writer mutex after that [W4], so its [W3] follows [R1] in S
//     and waits for the reader's unit. The same makes the epoch move at most
//     once while a reader holds a unit, so a 16-bit epoch cannot wrap back to
//     e. This uses S for [R1], [R2], [W3] and [W4]; the load that sees the
//     move needs only the acquire of step 7.
//  4. Exclusion for admitted readers ([R4] against [W2]/[W3]). By step 5 X's
//     [W4] admits every reader registered in its phase. The next writer Y
//     takes the writer mutex after that; only the holder raises `admitted`,
//     so while Y holds it the count only falls. A reader's [R4] precedes its
//     decrement of `admitted` in S, so when Y's [W2] sees 0, its [W3] sees
//     the unit of every reader X admitted. Nor can the epoch move again
//     before such a reader has seen it move: Y waits for it in [W2]. (The
//     model's -DNO_ADMITTED_WAIT control drops [W2] and loses exclusion.)
//  5. Registrations are counted, by atomicity alone. A registration at [R3]
//     is an exchange that expects the arrival epoch, so it lands before X's
//     [W4] in W's modification order or fails; and [W4] is an exchange that
//     expects the registered count that WriteUnlock added to `admitted`, so
//     a registration after that read makes it fail and go round again. Hence
//     the registration itself and WriteUnlock's reads of W order nothing.
//     X's increase of `admitted` reaches the readers it admits through [W4]
//     (step 7; so the count never goes below 0) and the next writer's [W2]
//     through the writer mutex: it needs no order of its own.
//  6. Each reader's section happens before the next writer's. A decrement of
//     R[i] is a release and the [W3] load that sees 0 an acquire that reads
//     the last change in R[i]'s release sequence.
//  7. Each writer's section happens before the readers after it. [W4] is a
//     release. A reader that sees its epoch, or a later value of W, reads W
//     with an acquire: at [R2] (no writer counted), at [R3] (the epoch moved),
//     in the spin and asleep.
//  8. No sleeping reader is forgotten. A reader sleeps on fReadersMayGo only
//     after registering, tests the epoch under fSleepMutex, and re-tests
//     after every wake-up. The [W4] that moves the epoch from the one it
//     registered in admitted it, so that WriteUnlock then takes fSleepMutex
//     and broadcasts. If it takes the mutex first, the reader's test happens
//     after [W4] and sees the move; otherwise the reader is waiting when the
//     broadcast comes. The mutex does this, not the order of the test's load.
//  9. The writer is not forgotten (Dekker's pattern again, between the
//     writer-asleep flag and a count). The writer sets the flag under
//     fSleepMutex before its last test of the count it waits for (`admitted`
//     or R[i]); a reader that takes that count to 0 then reads the flag. The
//     four accesses are seq_cst, so either the writer's test sees 0 or the
//     reader sees the flag and signals under the mutex, which the writer
//     holds until it waits. The flag is cleared under the mutex by the only
//     thread that sets it, before it sets it again: a reader that reads a
//     stale 1 only signals nobody. No sleeping or spinning reader holds a
//     unit, so no writer waits for one. (The model reports a flag set after
//     the last test, and a signal in place of step 8's broadcast.)
// 10. The bounds (the model's reader and writer bounds). Reader: it leaves
//     the slow path only when the epoch has moved on from e, and the first
//     move after its arrival is the [W4] of the writer phase in progress then
//     (steps 3 and 4); so it waits for that one writer's drain and section
//     and for no writer after it, which waits in [W2] or [W3] for the reader
//     instead. Writer: once it holds the writer mutex, no reader is admitted
//     until its own [W4], and every reader that arrives finds it counted and
//     registers for its phase after holding its unit for one exchange; so it
//     waits for the readers admitted before its turn, the readers inside,
//     and those exchanges.
class DNSR_CAPABILITY("mutex") MReaderSWriter {
 public:
  // Upper bound on reader counters (one per thread slot, up to this many).
  static constexpr int32 kMaxReaderSlots = 256;

  MReaderSWriter();
  MReaderSWriter(const MReaderSWriter&) = delete;
  MReaderSWriter& operator=(const MReaderSWriter&) = delete;
  ~MReaderSWriter();

  // True when the lock is usable. Allocates the reader counters (a power of
  // two, at least 8 and at least twice the number of online processors, at
  // most kMaxReaderSlots); false when that allocation or a pthread object
  // could not be made. Calling it again on a usable lock is a no-op.
  [[nodiscard]] bool InitLock();

  void ReadLock() DNSR_ACQUIRE_SHARED();
  void WriteLock() DNSR_ACQUIRE();
  void ReadUnlock() DNSR_RELEASE_SHARED();
  void WriteUnlock() DNSR_RELEASE();

  // The exclusive side is held by the caller.
  void AssertHeld() const DNSR_ASSERT_CAPABILITY(this) {
    assert(HeldByCaller() && "MReaderSWriter: the caller does not hold the exclusive side");
  }
  // Either side is held by the caller. For the shared side it checks the
  // caller's reader counter, which a thread sharing that counter can also
  // hold up: a missing hold is caught unless such a thread holds the lock.
  void AssertReaderHeld() const DNSR_ASSERT_SHARED_CAPABILITY(this) {
    assert(HeldByCallerOnEitherSide() && "MReaderSWriter: the caller does not hold the lock");
  }

 private:
  friend class MReaderSWriterPeer;  // tests: observes waiting readers and writers

  // fSlots[0] holds W, the writer-asleep flag (set while the writer waits
  // on fReadersDrained) and the admitted count: readers moved out of W's
  // registered count by the last WriteUnlock that have not yet raised their
  // counter, raised only by WriteUnlock (so by the writer-mutex holder) and
  // lowered once by each admitted reader. Without NDEBUG, fHolder there is
  // the exclusive holder's thread slot plus one (0: none), written by the
  // holder only. The other slots use fValue only, as reader counters.
  struct alignas(kCacheLinePad) PaddedWord {
    std::atomic<uint64> fValue;
    std::atomic<int32> fWriterAsleep;
    std::atomic<int32> fAdmitted;
    std::atomic<uint32> fHolder;
  };

  bool HeldByCaller() const;
  bool HeldByCallerOnEitherSide() const;

  // The calling thread's reader counter.
  std::atomic<uint64>& ReaderCount();
  std::atomic<uint64>& WriterWord() { return fSlots[0].fValue; }
  std::atomic<int32>& AdmittedReaders() { return fSlots[0].fAdmitted; }
  bool WriterAsleep();

  void ReadLockSlow(std::atomic<uint64>& mine, uint64 w);
  void ReleaseReader(std::atomic<uint64>& mine);
  void WakeWriter();
  template <typename Count>
  void WaitUntilZero(std::atomic<Count>& count);

  // fSlots[0] for W, fSlots[1 .. fSlotMask + 1] the reader counters; null
  // until InitLock().
  PaddedWord* fSlots;
  uint32 fSlotMask;
  // One writer at a time; held from its turn in WriteLock to the end of
  // WriteUnlock.
  pthread_mutex_t fWriterMutex;
  // Guards fSleepingReaders and the two sleeps. Held only for short steps,
  // never while waiting for anything but itself.
  pthread_mutex_t fSleepMutex;
  int32 fSleepingReaders;          // readers on fReadersMayGo; fSleepMutex
  pthread_cond_t fReadersMayGo;    // readers sleep here until the epoch moves
  pthread_cond_t fReadersDrained;  // the writer sleeps here in [W2] and [W3]
  int32 fInitStage;                // how many of the pthread objects above exist
};

// SReaderSWriter admits one holder at a time, on either side: ReadLock is
// WriteLock, on one exclusive mutex. The resolver uses only the
// exclusive side.
class DNSR_CAPABILITY("mutex") SReaderSWriter {
 public:
  SReaderSWriter();
  SReaderSWriter(const SReaderSWriter&) = delete;
  SReaderSWriter& operator=(const SReaderSWriter&) = delete;
  ~SReaderSWriter();

  [[nodiscard]] bool InitLock();

  void ReadLock() DNSR_ACQUIRE() { WriteLock(); }
  void WriteLock() DNSR_ACQUIRE();
  void ReadUnlock() DNSR_RELEASE() { WriteUnlock(); }
  void WriteUnlock() DNSR_RELEASE();

  // The lock is held by the caller, on either side (both are exclusive).
  void AssertHeld() const DNSR_ASSERT_CAPABILITY(this) {
    assert(HeldByCaller() && "SReaderSWriter: the caller does not hold the lock");
  }

 private:
  bool HeldByCaller() const;

  pthread_mutex_t fMutex;
  bool fInitOK;
  // Without NDEBUG: the holder's thread slot plus one (0: none), written
  // only by the holder.
  std::atomic<uint32> fHolder;
};

#endif  // DNSRESOLVER_PLATFORM_READERWRITER_H_
