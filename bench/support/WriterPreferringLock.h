// WriterPreferringLock is MReaderSWriter as it was before it became
// phase-fair, kept only as the baseline of the lock benchmarks: the same
// per-thread padded reader counters and writer count, but a reader that
// finds a writer waits until no writer is counted at all, so a stream of
// writers starves readers. Same contract as MReaderSWriter otherwise.
#ifndef DNSRESOLVER_BENCH_SUPPORT_WRITERPREFERRINGLOCK_H_
#define DNSRESOLVER_BENCH_SUPPORT_WRITERPREFERRINGLOCK_H_

#include <pthread.h>

#include <atomic>

#include "SupportDefs.h"
#include "ThreadSlot.h"

class DNSRESOLVER_EXPORT WriterPreferringLock {
 public:
  WriterPreferringLock();
  WriterPreferringLock(const WriterPreferringLock&) = delete;
  WriterPreferringLock& operator=(const WriterPreferringLock&) = delete;
  ~WriterPreferringLock();

  bool InitLock();
  void ReadLock();
  void WriteLock();
  void ReadUnlock();
  void WriteUnlock();

 private:
  struct alignas(kCacheLinePad) PaddedCount {
    std::atomic<int32> fValue;
  };

  std::atomic<int32>& ReaderCount() { return fSlots[1 + (CurrentThreadSlot() & fSlotMask)].fValue; }
  std::atomic<int32>& WriterCount() { return fSlots[0].fValue; }
  void ReadLockSlow(std::atomic<int32>& mine);
  void ReleaseReader(std::atomic<int32>& mine);
  void WakeWriter();
  void WaitForReaders();

  PaddedCount* fSlots;  // [0] the writer count, then the reader counters
  uint32 fSlotMask;
  pthread_mutex_t fWriterMutex;
  pthread_mutex_t fSleepMutex;
  pthread_cond_t fReadersMayGo;
  pthread_cond_t fReadersDrained;
  bool fInitOK;
};

#endif  // DNSRESOLVER_BENCH_SUPPORT_WRITERPREFERRINGLOCK_H_
