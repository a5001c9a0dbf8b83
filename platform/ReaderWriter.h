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
// holder of its exclusive side. Writers are preferred: once a writer waits,
// new readers wait behind it, so a constant stream of readers cannot starve a
// writer (a constant stream of writers can starve readers).
//
// It is built for a read side taken by many threads at a high rate. A reader
// touches only its own counter, on cache lines of its own, and reads one
// writer word that changes only when a writer comes or goes; readers never
// write a line that another reader writes, so the shared side scales with
// the number of cores. The price is paid by writers, which scan every reader
// counter.
//
// Layout: one padded line holding the writer count W (writers waiting or
// holding), then kMaxReaderSlots or fewer padded reader counters R[i]. A
// thread uses R[CurrentThreadSlot() mod count]; threads beyond the count
// share counters, which stays correct because every change of a counter is
// an atomic read-modify-write.
//
//   ReadLock:    R[i] += 1; if W == 0, done. Otherwise back off (R[i] -= 1,
//                waking a writer that waits for R[i] to drain), sleep until
//                W == 0, and try again.
//   ReadUnlock:  R[i] -= 1; if that made it 0 and W != 0, wake the writer.
//   WriteLock:   W += 1; take the writer mutex (one writer at a time); wait
//                until every R[i] is 0.
//   WriteUnlock: W -= 1 (waking sleeping readers when it reaches 0); release
//                the writer mutex.
//
// Why it excludes: the reader's increment of R[i] and its load of W, and the
// writer's increment of W and its loads of R[i], are all sequentially
// consistent, so they fall into one total order S consistent with each
// thread's program order. Take a reader that finds W == 0 and a writer that
// finds R[i] == 0. If the writer's W += 1 came before the reader's load of W
// in S, that load would return at least 1 (a seq_cst load sees the last
// seq_cst store before it in S, and W stays above 0 until this writer
// leaves). So the reader's load precedes the writer's W += 1, hence the
// reader's R[i] += 1 precedes the writer's load of R[i], which then sees at
// least 1. Both cannot pass: one of them waits. (With only acquire/release
// each side could read the other's old value: this is Dekker's pattern.)
//
// Why data is safe: R[i] -= 1 is a release, the writer's load of R[i] that
// sees 0 an acquire, and later readers' and writers' changes of R[i] are
// read-modify-writes that continue the release sequence; so everything a
// reader did under the lock happens before the writer's section. Likewise
// W -= 1 releases the writer's section to every reader whose load of W
// returns that value or a later one.
//
// Why nobody sleeps forever: sleepers wait on condition variables under one
// internal mutex, and every change that can end a sleep (W reaching 0, a
// counter draining while a writer waits) is followed by taking that mutex
// and signalling, so no wake-up falls between a sleeper's test and its wait.
// A reader backs off before it sleeps, so a waiting writer never waits for a
// sleeping reader.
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
  struct alignas(kCacheLinePad) PaddedCount {
    std::atomic<int32> fValue;
  };

  // The calling thread's reader counter.
  std::atomic<int32>& ReaderCount();
  std::atomic<int32>& WriterCount() { return fSlots[0].fValue; }

  void ReadLockSlow(std::atomic<int32>& mine);
  void ReleaseReader(std::atomic<int32>& mine);
  void WakeWriter();
  void WaitForReaders();

  // fSlots[0] is W, fSlots[1 .. fSlotMask + 1] the reader counters; null
  // until InitLock().
  PaddedCount* fSlots;
  uint32 fSlotMask;
  // One writer at a time; held for the whole exclusive section.
  pthread_mutex_t fWriterMutex;
  // Guards the two sleeps below (not the lock's state, which is atomic).
  pthread_mutex_t fSleepMutex;
  pthread_cond_t fReadersMayGo;    // readers sleep here until W == 0
  pthread_cond_t fReadersDrained;  // the scanning writer sleeps here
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
