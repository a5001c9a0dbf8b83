// Test and benchmark support; not part of the library. BasicReaderWriter is
// the reference implementation of the resolver locks' contract (see
// platform/ReaderWriter.h): a writer-preferring pthread rwlock. Its shared
// side is one counter that every reader writes, so it does not scale across
// cores; it stays as the simple, obviously correct lock that the scalable
// one is tested and measured against.
#ifndef DNSRESOLVER_TESTS_SUPPORT_BASICREADERWRITER_H_
#define DNSRESOLVER_TESTS_SUPPORT_BASICREADERWRITER_H_

#include <pthread.h>

#include <atomic>
#include <cassert>

#include "ReaderWriter.h"

class DNSR_CAPABILITY("mutex") BasicReaderWriter {
 public:
  BasicReaderWriter();
  BasicReaderWriter(const BasicReaderWriter&) = delete;
  BasicReaderWriter& operator=(const BasicReaderWriter&) = delete;
  ~BasicReaderWriter();

  // True when the lock is usable. Calling it again on a usable lock is a no-op.
  [[nodiscard]] bool InitLock();

  void ReadLock() DNSR_ACQUIRE_SHARED();
  void WriteLock() DNSR_ACQUIRE();
  void ReadUnlock() DNSR_RELEASE_SHARED();
  void WriteUnlock() DNSR_RELEASE();

  // The exclusive side is held by the caller. (The pthread lock records no
  // reader, so the shared side has no such check.)
  void AssertHeld() const DNSR_ASSERT_CAPABILITY(this) {
    assert(HeldByCaller() && "BasicReaderWriter: the caller does not hold the exclusive side");
  }

 private:
  bool HeldByCaller() const;

  pthread_rwlock_t fLock;
  bool fInitOK;
  // Without NDEBUG: the writer's thread slot plus one (0: none), written
  // only by the writer.
  std::atomic<uint32> fHolder;
};

#endif  // DNSRESOLVER_TESTS_SUPPORT_BASICREADERWRITER_H_
