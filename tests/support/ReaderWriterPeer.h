// Test-only view of an MReaderSWriter's waiters, so that a test can wait
// until a thread is blocked inside the lock instead of sleeping and hoping.
#ifndef DNSRESOLVER_TESTS_SUPPORT_READERWRITERPEER_H_
#define DNSRESOLVER_TESTS_SUPPORT_READERWRITERPEER_H_

#include "ReaderWriter.h"

class MReaderSWriterPeer {
 public:
  // Readers registered to get in when the write section in progress ends
  // (spinning or asleep in ReadLock).
  static uint32 WaitingReaders(MReaderSWriter& lock) {
    return static_cast<uint32>((lock.WriterWord().load() >> 24) & 0xffffffu);
  }

  // Writers inside WriteLock (waiting or holding) and not yet out of
  // WriteUnlock.
  static uint32 CountedWriters(MReaderSWriter& lock) {
    return static_cast<uint32>(lock.WriterWord().load() & 0xffffffu);
  }
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_READERWRITERPEER_H_
