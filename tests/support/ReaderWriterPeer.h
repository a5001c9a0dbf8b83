// Test-only view of an MReaderSWriter's waiters, so that a test can wait
// until a thread is blocked inside the lock instead of sleeping and hoping.
#ifndef DNSRESOLVER_TESTS_SUPPORT_READERWRITERPEER_H_
#define DNSRESOLVER_TESTS_SUPPORT_READERWRITERPEER_H_

#include <pthread.h>

#include "ReaderWriter.h"

class MReaderSWriterPeer {
 public:
  // Readers asleep until the write section in progress ends.
  static int32 SleepingReaders(MReaderSWriter& lock) {
    pthread_mutex_lock(&lock.fSleepMutex);
    int32 n = lock.fWaitingReaders;
    pthread_mutex_unlock(&lock.fSleepMutex);
    return n;
  }

  // Writers inside WriteLock (waiting or holding) and not yet out of
  // WriteUnlock.
  static uint32 CountedWriters(MReaderSWriter& lock) {
    return static_cast<uint32>(lock.WriterWord().load() & 0xffffffffu);
  }
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_READERWRITERPEER_H_
